#!/usr/bin/env python3
"""Gives a fresh build tree's ctest an order that starts the long tests first.

    scripts/ctest_order.py TREE [COSTS]

ctest --parallel starts the tests with the highest cost first, the cost of each test being
what its last run in that tree took (TREE/Testing/Temporary/CTestCostData.txt). A fresh tree
(every CI run's) has no such record, so ctest starts the tests in the order they were
declared, and the whole-program tests of the application (a minute or two each, declared
last) start at the very end and hold the stage long after the rest has finished.

For a tree without a record this writes one:
  - the measured cost of each test found in COSTS, the record of another tree's run of the
    same tests (test.sh hands the plain tree's to the sanitizer trees);
  - for a test that is a whole program rather than one GoogleTest case, and has no measured
    cost, its TIMEOUT as its cost: the longest such tests carry the longest time-outs.
A tree that already has a record of its own keeps it: ctest's measure of that tree is better.
The order is all that changes: every test still runs, with its own labels and time-outs.
"""
import json
import os
import subprocess
import sys


def read_costs(path):
    costs = {}
    if not path or not os.path.exists(path):
        return costs
    with open(path) as f:
        for line in f:
            if line.strip() == "---":  # the failed tests follow: not costs
                break
            parts = line.split()
            if len(parts) == 3:
                try:
                    costs[parts[0]] = (int(parts[1]), float(parts[2]))
                except ValueError:
                    pass
    return costs


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    tree = sys.argv[1]
    measured = read_costs(sys.argv[2] if len(sys.argv) == 3 else None)
    record = os.path.join(tree, "Testing", "Temporary", "CTestCostData.txt")
    if os.path.exists(record):
        return
    # The order is a hint: when the tests cannot be listed, ctest's own run says why.
    listed = subprocess.run(["ctest", "--test-dir", tree, "--show-only=json-v1"],
                            capture_output=True, text=True)
    try:
        tests = json.loads(listed.stdout)["tests"]
    except (ValueError, KeyError):
        print(f"ctest_order: could not list the tests of {tree}; ctest keeps its own order",
              file=sys.stderr)
        return
    lines = []
    for test in tests:
        name = test["name"]
        if " " in name:  # the record is split on spaces
            continue
        if name in measured:
            runs, cost = measured[name]
            lines.append(f"{name} {runs} {cost}")
            continue
        command = test.get("command", [])
        if any(arg.startswith("--gtest_filter=") for arg in command):
            continue
        timeout = next((p["value"] for p in test.get("properties", [])
                        if p["name"] == "TIMEOUT"), None)
        if timeout:
            lines.append(f"{name} 1 {float(timeout)}")
    os.makedirs(os.path.dirname(record), exist_ok=True)
    with open(record, "w") as f:
        f.write("".join(line + "\n" for line in lines))


if __name__ == "__main__":
    main()
