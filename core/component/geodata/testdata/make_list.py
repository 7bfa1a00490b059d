#!/usr/bin/python3
"""Writes a GeoIP or GeoSite list file with the protobuf library, from a JSON description.

usage: make_list.py ip|site in.json out.dat

ip:   [{"code": "CN", "cidr": [["1.2.3.0", 24], ...], "reverse": false, "code_last": false}, ...]
site: [{"code": "CN", "domain": [["Domain", "example.com", ["attr", ...]], ...],
        "code_last": false}, ...]
"code_last" writes the entry with its country_code after the other fields (a valid file that
the entry scan cannot read). Extra raw entries for hostile files are written by the tests.
"""
import ipaddress
import json
import sys

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

F = descriptor_pb2.FieldDescriptorProto


def msg(fdp, name, fields, nested=()):
    m = fdp.message_type.add(name=name)
    for n in nested:
        m.nested_type.add().CopyFrom(n)
    for fname, num, ftype, label, tname in fields:
        f = m.field.add(name=fname, number=num, type=ftype, label=label)
        if tname:
            f.type_name = tname
    return m


def build():
    fdp = descriptor_pb2.FileDescriptorProto(name="geo.proto", package="geo", syntax="proto3")
    opt, rep = F.LABEL_OPTIONAL, F.LABEL_REPEATED
    msg(fdp, "CIDR", [("ip", 1, F.TYPE_BYTES, opt, None), ("prefix", 2, F.TYPE_UINT32, opt, None)])
    msg(fdp, "GeoIP", [("country_code", 1, F.TYPE_STRING, opt, None),
                       ("cidr", 2, F.TYPE_MESSAGE, rep, ".geo.CIDR"),
                       ("reverse_match", 3, F.TYPE_BOOL, opt, None)])
    msg(fdp, "GeoIPList", [("entry", 1, F.TYPE_MESSAGE, rep, ".geo.GeoIP")])
    attr = descriptor_pb2.DescriptorProto(name="Attribute")
    attr.field.add(name="key", number=1, type=F.TYPE_STRING, label=opt)
    attr.field.add(name="bool_value", number=2, type=F.TYPE_BOOL, label=opt, oneof_index=0)
    attr.field.add(name="int_value", number=3, type=F.TYPE_INT64, label=opt, oneof_index=0)
    attr.oneof_decl.add(name="typed_value")
    dom = msg(fdp, "Domain", [("type", 1, F.TYPE_ENUM, opt, ".geo.Domain.Type"),
                              ("value", 2, F.TYPE_STRING, opt, None),
                              ("attribute", 3, F.TYPE_MESSAGE, rep, ".geo.Domain.Attribute")],
              nested=[attr])
    e = dom.enum_type.add(name="Type")
    for i, n in enumerate(["Plain", "Regex", "Domain", "Full"]):
        e.value.add(name=n, number=i)
    msg(fdp, "GeoSite", [("country_code", 1, F.TYPE_STRING, opt, None),
                         ("domain", 2, F.TYPE_MESSAGE, rep, ".geo.Domain")])
    msg(fdp, "GeoSiteList", [("entry", 1, F.TYPE_MESSAGE, rep, ".geo.GeoSite")])
    pool = descriptor_pool.DescriptorPool()
    pool.Add(fdp)
    fac = message_factory.MessageFactory(pool)
    return {n: fac.GetPrototype(pool.FindMessageTypeByName("geo." + n))
            for n in ["CIDR", "GeoIP", "GeoIPList", "Domain", "GeoSite", "GeoSiteList"]}


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def entry_bytes(m, code_last):
    if not code_last:
        return m.SerializeToString()
    code = m.country_code
    m.country_code = ""
    rest = m.SerializeToString()
    c = code.encode()
    return rest + b"\x0a" + varint(len(c)) + c


def main():
    kind, src, dst = sys.argv[1:4]
    T = build()
    out = bytearray()
    for e in json.load(open(src)):
        if kind == "ip":
            m = T["GeoIP"](country_code=e["code"], reverse_match=e.get("reverse", False))
            for ip, prefix in e["cidr"]:
                m.cidr.add(ip=ipaddress.ip_address(ip).packed, prefix=prefix)
        else:
            m = T["GeoSite"](country_code=e["code"])
            for d in e["domain"]:
                x = m.domain.add(type=["Plain", "Regex", "Domain", "Full"].index(d[0]), value=d[1])
                for a in (d[2] if len(d) > 2 else []):
                    x.attribute.add(key=a, bool_value=True)
        b = entry_bytes(m, e.get("code_last", False))
        out += b"\x0a" + varint(len(b)) + b
    # The whole file must still be what the library reads as a list.
    lst = T["GeoIPList" if kind == "ip" else "GeoSiteList"]()
    lst.ParseFromString(bytes(out))
    open(dst, "wb").write(bytes(out))


main()
