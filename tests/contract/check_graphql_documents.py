#!/usr/bin/env python3
"""Validates every Shopify GraphQL document of the program against Shopify's published
Admin API schema (an introspection result).

usage: check_graphql_documents.py <dump program> [<schema .json.gz>]
The schema defaults to the one the repository carries (schemas/ beside this script).
Exit 0 when every document validates, 1 when one does not or the check cannot run (the
schema or python3-graphql-core missing: scripts/setup.sh installs the library)."""
import gzip
import json
import os
import subprocess
import sys


def main():
    dump_program = sys.argv[1]
    schema_path = sys.argv[2] if len(sys.argv) > 2 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "schemas", "shopify-admin-2025-01.json.gz")
    try:
        from graphql import build_client_schema, parse, validate
    except ImportError:
        print("FAIL: python3-graphql-core is not installed (scripts/setup.sh installs it: Debian's "
              "python3-graphql-core)")
        return 1
    if not os.path.exists(schema_path):
        print("FAIL: no schema at " + schema_path)
        return 1
    with gzip.open(schema_path, "rt", encoding="utf-8") as f:
        introspection = json.load(f)
    if "data" in introspection:
        introspection = introspection["data"]
    # graphql-core 2 cannot read a literal null default value; no document here relies on one.
    def drop_null_defaults(node):
        if isinstance(node, dict):
            if node.get("defaultValue") == "null":
                node["defaultValue"] = None
            for v in node.values():
                drop_null_defaults(v)
        elif isinstance(node, list):
            for v in node:
                drop_null_defaults(v)
    drop_null_defaults(introspection)
    schema = build_client_schema(introspection)
    documents = json.loads(subprocess.check_output([dump_program]))
    if not documents:
        print("FAIL: the program names no GraphQL document")
        return 1
    failed = 0
    for name, text in documents.items():
        try:
            errors = validate(schema, parse(text))
        except Exception as e:  # a syntax error
            errors = [e]
        if errors:
            failed += 1
            for e in errors:
                print("FAIL %s: %s" % (name, getattr(e, "message", str(e))))
        else:
            print("ok   %s" % name)
    print("%d passed, %d failed" % (len(documents) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
