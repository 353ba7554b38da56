#!/usr/bin/python3
"""Validates NMOS documents against the AMWA IS-04 or IS-05 schemas (Draft 4, $ref resolved in the
schema folder, format checking on, "uri" included).

Usage: nmos_schema_check.py <schema folder> <cases.json>
cases.json: [{"name": ..., "schema": "node.json", "document": {...}}, ...]; every schema
named must be in the folder.
Prints one line per case, "ok <name>" or "fail <name>: <reason>"; exit 0 when every case
was checked (whatever the verdicts), 2 when the checker itself cannot run.
"""
import json
import os
import sys

import jsonschema


def main():
    if len(sys.argv) != 3:
        print("usage: nmos_schema_check.py <schema folder> <cases.json>", file=sys.stderr)
        return 2
    folder, cases_path = sys.argv[1], sys.argv[2]
    with open(cases_path, encoding="utf-8") as f:
        cases = json.load(f)
    # A folder that lacks a case's schema (or is not there) is the checker's failure.
    wanted = sorted({case["schema"] for case in cases} | ({"node.json"} if not cases else set()))
    absent = [name for name in wanted if not os.path.isfile(os.path.join(folder, name))]
    if not os.path.isdir(folder) or absent:
        print(f"schema folder missing or incomplete: {folder} (lacks {', '.join(absent)})", file=sys.stderr)
        return 2
    checker = jsonschema.draft4_format_checker
    if "uri" not in checker.checkers:
        print("format checker cannot check \"uri\" (python3-rfc3987 missing)", file=sys.stderr)
        return 2
    base = "file://" + os.path.abspath(folder) + "/"
    validators = {}
    for case in cases:
        name = case["schema"]
        if name not in validators:
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                schema = json.load(f)
            jsonschema.Draft4Validator.check_schema(schema)
            resolver = jsonschema.RefResolver(base_uri=base + name, referrer=schema)
            validators[name] = jsonschema.Draft4Validator(schema, resolver=resolver, format_checker=checker)
        errors = sorted(validators[name].iter_errors(case["document"]), key=lambda e: list(e.path))
        if errors:
            reasons = "; ".join(f"{'/'.join(map(str, e.path))}: {e.message}" for e in errors)
            print(f"fail {case['name']}: {reasons}")
        else:
            print(f"ok {case['name']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
