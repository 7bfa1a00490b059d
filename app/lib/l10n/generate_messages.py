#!/usr/bin/env python3
"""Turns the message data file into the catalogue's C++ sources.

Usage: generate_messages.py DATA.json OUT_DIR

DATA.json is a JSON array with one object per message key:
  "key"      the message key (case-sensitive, letters, digits and "_")
  "en"       the English text (required; may be empty)
  "zh_CN"... the text in another locale of the catalogue; absent when that table lacks the key
  "default"  "key" when the getter's built-in default is the key itself rather than the English text
  "read"     "keyed" for keys read only through the keyed lookup (no getter is generated)
  "twice"    the locales whose tables write this key in two pairs of the same text; the table
             holds it once, but counts both pairs
  "kept"     the locales whose text is, by design, the English one (a term that language's
             software leaves in English, such as "TUN"); any other text equal to the English
             one is taken for an untranslated copy by the catalogue's tests

Writes OUT_DIR/app_localizations_getters.inc (the getter declarations, included inside the class)
and OUT_DIR/app_localizations_data.cpp (the tables and the getter definitions). Any fault in the
data file stops the build with "DATA.json: error: ..." naming the entry.
"""
import json
import os
import re
import sys

LOCALES = ["en", "fa", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"]
FIELDS = {"key", "default", "read", "twice", "kept"} | set(LOCALES)
KEY_RE = re.compile(r"^[A-Za-z][A-Za-z0-9_]*$")
# Words a getter cannot be named after; such a getter gets a trailing "_".
CPP_KEYWORDS = set("""alignas alignof and and_eq asm auto bitand bitor bool break case catch char
char8_t char16_t char32_t class compl concept const consteval constexpr constinit const_cast
continue co_await co_return co_yield decltype default delete do double dynamic_cast else enum
explicit export extern false float for friend goto if inline int long mutable namespace new
noexcept not not_eq nullptr operator or or_eq private protected public register reinterpret_cast
requires return short signed sizeof static static_assert static_cast struct switch template this
thread_local throw true try typedef typeid typename union unsigned using virtual void volatile
wchar_t while xor xor_eq
emit signals slots foreach forever""".split())
# Names the class itself uses.
RESERVED = {"load", "current", "text", "message", "find", "englishText", "builtInDefault",
            "initializeMessages", "currentLocaleName", "isSupported", "supportedLocales",
            "resolveLocale", "localeName", "canonicalLocaleName", "tableSize", "tableNames",
            "tableBuildCount", "getterCount", "resetForTesting"}


class DataError(Exception):
    pass


def reject_duplicate_fields(pairs):
    seen = {}
    for name, value in pairs:
        if name in seen:
            raise DataError(f'field "{name}" given twice in one entry')
        seen[name] = value
    return seen


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            entries = json.load(f, object_pairs_hook=reject_duplicate_fields)
    except json.JSONDecodeError as e:
        raise DataError(f"not valid JSON: {e}") from None
    if not isinstance(entries, list):
        raise DataError("the file must hold a JSON array of entries")
    first_index = {}
    for i, entry in enumerate(entries, 1):
        where = f"entry {i}"
        if not isinstance(entry, dict):
            raise DataError(f"{where}: an entry must be a JSON object")
        key = entry.get("key")
        if not isinstance(key, str) or not KEY_RE.match(key):
            raise DataError(f"{where}: missing or malformed key {key!r}")
        where = f'entry {i} ("{key}")'
        unknown = sorted(set(entry) - FIELDS)
        if unknown:
            raise DataError(f"{where}: unknown field(s) {', '.join(unknown)}")
        if key in first_index:
            raise DataError(f'{where}: duplicate key "{key}" (first given in entry {first_index[key]})')
        first_index[key] = i
        if "en" not in entry:
            raise DataError(f'{where}: missing English text ("en")')
        for loc in LOCALES:
            if loc in entry and not isinstance(entry[loc], str):
                raise DataError(f'{where}: the "{loc}" text must be a string')
        if entry.get("default", "text") not in ("text", "key"):
            raise DataError(f'{where}: "default" must be "key" or "text"')
        if entry.get("read", "getter") not in ("getter", "keyed"):
            raise DataError(f'{where}: "read" must be "keyed" or "getter"')
        for field in ("twice", "kept"):
            locs = entry.get(field, [])
            if not isinstance(locs, list) or not all(isinstance(l, str) for l in locs):
                raise DataError(f'{where}: "{field}" must be a list of locale names')
            for loc in locs:
                if loc == "en" or loc not in LOCALES:
                    raise DataError(f'{where}: "{field}" names "{loc}", not a translated locale')
                if loc not in entry:
                    raise DataError(f'{where}: "{field}" names "{loc}", which has no text for the key')
        for loc in entry.get("kept", []):
            if entry[loc] != entry["en"]:
                raise DataError(f'{where}: "kept" names "{loc}", whose text is not the English one')
    return entries


def lit(text):
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ord(ch) < 0x20:
            out.append(f"\\{ord(ch):03o}")  # octal: never swallows a following digit
        else:
            out.append(ch)
    return 'u"' + "".join(out) + '"'


def getter_name(key):
    return key + "_" if key in CPP_KEYWORDS or key in RESERVED else key


def generate(entries, source_name):
    entries = sorted(entries, key=lambda e: e["key"])  # keys are ASCII: code-unit order
    getters = [e for e in entries if e.get("read", "getter") == "getter"]
    head = f"// Generated from {source_name} by generate_messages.py; edit the data file instead.\n"

    inc = [head]
    for e in getters:
        inc.append(f"QString {getter_name(e['key'])}() const;\n")

    cpp = [head, '#include "l10n/app_localizations.h"\n#include "l10n/message_data.h"\n\n',
           "namespace lunvo::app::l10n {\nnamespace data {\nnamespace {\n\n"]
    tables = []
    for loc in LOCALES:
        rows = [e for e in entries if loc in e]
        if not rows:
            continue
        var = "k" + loc.replace("_", "") + "Entries"
        pairs = len(rows) + sum(1 for e in rows if loc in e.get("twice", []))
        tables.append((loc, var, len(rows), pairs))
        cpp.append(f"constexpr MessageEntry {var}[] = {{\n")
        for e in rows:
            cpp.append(f"    {{{lit(e['key'])}, {lit(e[loc])}}},\n")
        cpp.append("};\n\n")
    cpp.append("constexpr MessageEntry kGetterDefaults[] = {\n")
    for e in getters:
        default = e["key"] if e.get("default") == "key" else e["en"]
        cpp.append(f"    {{{lit(e['key'])}, {lit(default)}}},\n")
    cpp.append("};\n\n}  // namespace\n\n")
    cpp.append("const TableData kTables[] = {\n")
    for loc, var, n, pairs in tables:
        cpp.append(f'    {{u"{loc}", {var}, {n}, {pairs}}},\n')
    cpp.append("};\n")
    cpp.append(f"const std::size_t kTableCount = {len(tables)};\n")
    cpp.append(f"const TableData kDefaults = {{u\"\", kGetterDefaults, {len(getters)}, {len(getters)}}};\n\n")
    cpp.append("}  // namespace data\n\n")
    for e in getters:
        default = e["key"] if e.get("default") == "key" else e["en"]
        cpp.append(f"QString AppLocalizations::{getter_name(e['key'])}() const {{\n"
                   f"  return message(QStringLiteral({lit(e['key'])[1:]}), "
                   f"QStringLiteral({lit(default)[1:]}));\n}}\n")
    cpp.append("\n}  // namespace lunvo::app::l10n\n")
    return "".join(inc), "".join(cpp)


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                os.utime(path)
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    if len(argv) != 3:
        print("usage: generate_messages.py DATA.json OUT_DIR", file=sys.stderr)
        return 2
    data, out_dir = argv[1], argv[2]
    try:
        entries = load(data)
    except (DataError, OSError) as e:
        print(f"{data}: error: {e}", file=sys.stderr)
        return 1
    inc, cpp = generate(entries, os.path.basename(data))
    os.makedirs(out_dir, exist_ok=True)
    write_if_changed(os.path.join(out_dir, "app_localizations_getters.inc"), inc)
    write_if_changed(os.path.join(out_dir, "app_localizations_data.cpp"), cpp)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
