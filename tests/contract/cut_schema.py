#!/usr/bin/env python3
"""Cuts a vendor's published API description down to what the program's contract checks use.

usage: cut_schema.py <folder of the full descriptions> [vendor ...]

Writes schemas/<file> beside this script for each vendor (all by default), under the file name
the full description has (check_request_bodies.FILES, and the Shopify schema's).

An OpenAPI description keeps the operations whose path matches one of the vendor's patterns
below (every method of such a path), the components those operations reach through $ref, and
the top-level fields that say what it is (openapi, info title and version, servers, security).
Free-text descriptions and examples are dropped; nothing a validator reads is changed.
A GraphQL introspection result (Shopify) keeps every type and drops the free-text descriptions.

Run it again with a newer description, or with a pattern added here when the program starts
calling another endpoint (the body checker reports an operation the cut file lacks)."""
import gzip
import json
import os
import re
import sys

from check_request_bodies import FILES, SHOPIFY_FILE

# Paths (regular expressions over the description's path templates) of the operations the
# program calls, per vendor.
KEEP = {
    "printful": [r"^/store($|/)", r"^/files($|/)", r"^/orders($|/)", r"^/shipping/", r"^/products($|/)",
                 r"^/sync/", r"^/mockup-generator/"],
    "discord": [r"^/webhooks/"],
    "openai": [r"^/chat/completions$", r"^/images/generations$", r"^/responses$"],
    "resend": [r"^/emails$"],
    # Checkout, Connect onboarding, and what a storefront's money flow may add: refunds,
    # payment intents, transfers, charges.
    "stripe": [r"^/v1/checkout/sessions", r"^/v1/accounts($|/)", r"^/v1/account_links$", r"^/v1/refunds",
               r"^/v1/payment_intents", r"^/v1/transfers", r"^/v1/charges", r"^/v1/balance_transactions"],
    "twilio": [r"^/2010-04-01/Accounts/\{AccountSid\}/Messages"],
    # The 2021 publication places digital files under /application/listings/{listing_id}/files.
    "etsy": [r"^/v3/application/shops/\{shop_id\}$", r"^/v3/application/shops/\{shop_id\}/listings",
             r"^/v3/application/listings/\{listing_id\}/files$", r"^/v3/application/listings$"],
}

FREE_TEXT = ("description", "summary", "example", "examples", "externalDocs", "x-stripeResource",
             "x-expandableFields", "x-stripeOperations", "x-twilio", "x-maturity", "x-logo")


def strip_text(node, parent_key=None):
    if isinstance(node, dict):
        # A property may be named like a keyword ("description"): the names under "properties"
        # are kept.
        return {k: strip_text(v, k) for k, v in node.items() if parent_key == "properties" or k not in FREE_TEXT}
    if isinstance(node, list):
        return [strip_text(v, parent_key) for v in node]
    return node


def refs_in(node, found):
    if isinstance(node, dict):
        ref = node.get("$ref")
        if isinstance(ref, str) and ref.startswith("#/"):
            found.add(ref)
        for v in node.values():
            refs_in(v, found)
    elif isinstance(node, list):
        for v in node:
            refs_in(v, found)


def lookup(spec, ref):
    target = spec
    for part in ref[2:].split("/"):
        target = target[part.replace("~1", "/").replace("~0", "~")]
    return target


def place(out, ref, value):
    parts = [p.replace("~1", "/").replace("~0", "~") for p in ref[2:].split("/")]
    node = out
    for p in parts[:-1]:
        node = node.setdefault(p, {})
    node[parts[-1]] = value


def cut_openapi(vendor, spec):
    patterns = [re.compile(p) for p in KEEP[vendor]]
    paths = {p: ops for p, ops in spec.get("paths", {}).items() if any(rx.search(p) for rx in patterns)}
    if not paths:
        raise SystemExit("no path of %s matches the patterns" % vendor)
    out = {k: spec[k] for k in ("openapi", "swagger", "servers", "security") if k in spec}
    out["info"] = {k: spec.get("info", {}).get(k) for k in ("title", "version")}
    out["paths"] = paths
    seen, todo = set(), set()
    refs_in(paths, todo)
    while todo:
        ref = todo.pop()
        if ref in seen:
            continue
        seen.add(ref)
        value = lookup(spec, ref)
        place(out, ref, value)
        refs_in(value, todo)
    if "securitySchemes" in spec.get("components", {}):
        out.setdefault("components", {})["securitySchemes"] = spec["components"]["securitySchemes"]
    return strip_text(out)


def cut_introspection(node):
    if isinstance(node, dict):
        return {k: cut_introspection(v) for k, v in node.items() if not (k == "description" and not isinstance(v, dict))}
    if isinstance(node, list):
        return [cut_introspection(v) for v in node]
    return node


def main():
    source = sys.argv[1]
    vendors = sys.argv[2:] or sorted(FILES) + ["shopify"]
    target_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "schemas")
    os.makedirs(target_dir, exist_ok=True)
    for vendor in vendors:
        name = SHOPIFY_FILE if vendor == "shopify" else FILES[vendor]
        with gzip.open(os.path.join(source, name), "rt", encoding="utf-8") as f:
            spec = json.load(f)
        cut = cut_introspection(spec) if vendor == "shopify" else cut_openapi(vendor, spec)
        # A fixed time stamp and key order: cutting the same description again gives the same bytes.
        with gzip.GzipFile(os.path.join(target_dir, name), "wb", compresslevel=9, mtime=0) as f:
            f.write(json.dumps(cut, separators=(",", ":"), sort_keys=True).encode("utf-8"))
        print("%-10s %s: %d bytes" % (vendor, name, os.path.getsize(os.path.join(target_dir, name))))


if __name__ == "__main__":
    main()
