#!/usr/bin/env python3
"""Helpers of the qorldap tool tests.

ldif_compare.py json-matches JSON LDIF
    checks that the JSON lines of qorldap search --json in JSON hold the same
    entries, attributes and values, in the same order, as the LDIF (of
    ldapsearch -LLL -o ldif-wrap=no) in LDIF, the values of an attribute
    that comes in more than one piece gathered into its first; exits 1
    saying where not."""
import base64
import json
import sys


def read_ldif(path):
    entries = []
    current = None
    for raw in open(path, "rb").read().split(b"\n"):
        if raw == b"":
            if current is not None:
                entries.append(current)
            current = None
            continue
        if raw.startswith(b"#"):
            continue
        name, _, rest = raw.partition(b":")
        if rest.startswith(b":"):
            value = base64.b64decode(rest[1:].strip())
        else:
            value = rest[1:] if rest.startswith(b" ") else rest
        if name == b"dn":
            current = (value, [])
        else:
            # the values of an attribute the server sent in pieces are
            # gathered into its first one, as --json prints them
            attrs = current[1]
            same = [a for a in attrs if a[0].lower() == name.decode().lower()]
            if not same:
                attrs.append((name.decode(), []))
                same = [attrs[-1]]
            same[0][1].append(value)
    if current is not None:
        entries.append(current)
    return entries


def json_value(v):
    if isinstance(v, str):
        return v.encode("utf-8")
    return base64.b64decode(v["base64"])


def json_matches(json_path, ldif_path):
    want = read_ldif(ldif_path)
    got = []
    for line in open(json_path, encoding="utf-8"):
        obj = json.loads(line)
        if "dn" not in obj:
            continue  # a reference
        attrs = [(name, [json_value(v) for v in values]) for name, values in obj["attributes"].items()]
        got.append((json_value(obj["dn"]), attrs))
    if len(got) != len(want):
        print("json: %d entries, LDIF: %d" % (len(got), len(want)))
        return 1
    for g, w in zip(got, want):
        if g != w:
            print("json: %r\nLDIF: %r" % (g, w))
            return 1
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "json-matches":
        sys.exit(json_matches(sys.argv[2], sys.argv[3]))
    else:
        sys.exit(2)
