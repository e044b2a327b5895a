#!/usr/bin/env python3
"""Validates recorded request bodies against the vendors' published OpenAPI schemas.

usage: check_request_bodies.py <recorded.json> [<schemas folder> [accepted.json]]
       check_request_bodies.py --self-test [<schemas folder>]

The schemas folder defaults to schemas/ beside this script: the descriptions the repository
carries (see schemas/README.md; cut_schema.py makes them from the vendors' full files).

recorded.json is a list of {"vendor": "printful" | "discord" | "openai" | "resend" | "stripe" |
"twilio" | "etsy", "method": "POST", "path": "/store/products", "encoding": "json" | "form" |
"multipart", "body": ..., "headers": {...} (optional)}. With "headers", the header parameters the
operation declares are checked too (see check_headers), and each one found is named on its "ok" line. A "json" body is the JSON value sent; a "form" body is the raw
application/x-www-form-urlencoded text (Stripe's bracketed names make nested objects and lists,
a repeated name a list); a "multipart" body is an object of the parts (a file part: its file
name). Each body is validated against the request body schema the matching operation declares
for that encoding (form values are text: a number or boolean in text form passes where the
schema wants one), and every object property the schema does not name is reported too (the
published schemas rarely forbid extra properties, so a misnamed field would pass the plain
validation). A request whose operation the schema does not describe, or does not take in the
encoding sent, is reported as well. accepted.json may list findings ("<label>: <finding>") that
are known and tracked elsewhere: they are printed as "known" and do not fail.

Exit 0 when every body passes, 1 when one fails or the checker cannot run (python3-jsonschema
missing: scripts/setup.sh installs it)."""
import gzip
import json
import os
import re
import sys
from urllib.parse import parse_qsl, urlparse

FILES = {
    "printful": "printful.json.gz",
    "discord": "discord.json.gz",
    "openai": "openai.json.gz",
    "resend": "resend.json.gz",
    "stripe": "stripe-2023-08-16.json.gz",
    "twilio": "twilio-api-v2010.json.gz",
    "etsy": "etsy-open-api-v3.json.gz",
}
SHOPIFY_FILE = "shopify-admin-2025-01.json.gz"
HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_FOLDER = os.path.join(HERE, "schemas")

MEDIA = {
    "json": "application/json",
    "form": "application/x-www-form-urlencoded",
    "multipart": "multipart/form-data",
}

# Where a vendor's current API differs from the publication carried here by place only.
# Etsy's 2021 publication puts digital files under /application/listings/{listing_id}/files
# (now /application/shops/{shop_id}/listings/{listing_id}/files) and names the listing update
# PUT (now PATCH); the bodies are the same.
ALIASES = {
    "etsy": [
        ("POST", r"^/v3/application/shops/[^/]+/listings/([^/]+)/files$", "POST", r"/v3/application/listings/\1/files"),
        ("PATCH", r"^/v3/application/shops/([^/]+)/listings/([^/]+)$", "PUT",
         r"/v3/application/shops/\1/listings/\2"),
    ],
}


def load_spec(folder, vendor):
    with gzip.open(os.path.join(folder, FILES[vendor]), "rt", encoding="utf-8") as f:
        return json.load(f)


def resolve(spec, node):
    seen = 0
    while isinstance(node, dict) and "$ref" in node:
        ref = node["$ref"]
        if not ref.startswith("#/"):
            raise ValueError("external reference " + ref)
        target = spec
        for part in ref[2:].split("/"):
            target = target[part.replace("~1", "/").replace("~0", "~")]
        node = target
        seen += 1
        if seen > 50:
            raise ValueError("reference loop at " + ref)
    return node


# Addresses a vendor documents besides its server address: Discord hands out webhook addresses
# without the version (https://discord.com/api/webhooks/...), which it serves as its current
# API.
UNVERSIONED_PREFIXES = {
    "discord": "/api",
}


def server_path(spec):
    """The path part of the description's server address ("/api/v10", "/v1" or "")."""
    servers = spec.get("servers") or [{}]
    return urlparse(servers[0].get("url", "")).path.rstrip("/")


def find_operation(spec, vendor, method, path):
    """The operation of a recorded path: the server address's path (version included) and then
    a path of the description, exactly. A version the vendor does not publish never matches."""
    path = path.split("?", 1)[0]
    candidates = []
    for prefix in [server_path(spec), UNVERSIONED_PREFIXES.get(vendor)]:
        if prefix is None:
            continue
        if prefix == "":
            candidates.append(path)
        elif path.startswith(prefix + "/"):
            candidates.append(path[len(prefix):])
    for p in candidates:
        template, op = find_operation_exact(spec, method, p)
        if op is not None:
            return template, op
    return None, None


def find_operation_exact(spec, method, path):
    for template, ops in spec.get("paths", {}).items():
        pattern = "^" + re.sub(r"\{[^/}]+\}", "[^/]+", re.escape(template).replace(r"\{", "{").replace(r"\}", "}")) + "/?$"
        if re.match(pattern, path) and method.lower() in ops:
            return template, ops[method.lower()]
    return None, None


def request_schema(spec, op, encoding):
    """The operation's body schema for the encoding, and the media types it declares."""
    body = resolve(spec, op.get("requestBody"))
    if not body:
        return None, []
    content = body.get("content", {})
    media = content.get(MEDIA[encoding])
    return (None if media is None else media.get("schema")), sorted(content)


def alias(vendor, method, path):
    for m, pattern, new_method, replacement in ALIASES.get(vendor, []):
        if method == m and re.match(pattern, path):
            return new_method, re.sub(pattern, replacement, path)
    return method, path


def set_path(root, keys, value):
    """Stores value at a bracketed name's keys ("a[b][0]" -> a, b, 0; "a[]" appends)."""
    node = root
    for i, key in enumerate(keys):
        last = i == len(keys) - 1
        nxt = None if last else keys[i + 1]
        if isinstance(node, list):
            if key == "":
                key = len(node)
            key = int(key)
            while len(node) <= key:
                node.append(None)
            if last:
                node[key] = value
            else:
                if node[key] is None:
                    node[key] = [] if (nxt == "" or nxt.isdigit()) else {}
                node = node[key]
        else:
            if last:
                if key in node:  # a repeated name: a list of its values
                    node[key] = (node[key] if isinstance(node[key], list) else [node[key]]) + [value]
                else:
                    node[key] = value
            else:
                if key not in node:
                    node[key] = [] if (nxt == "" or nxt.isdigit()) else {}
                node = node[key]


def decode_form(text):
    out = {}
    for name, value in parse_qsl(text, keep_blank_values=True):
        m = re.match(r"^([^\[]+)((?:\[[^\]]*\])*)$", name)
        keys = [m.group(1)] + re.findall(r"\[([^\]]*)\]", m.group(2)) if m else [name]
        set_path(out, keys, value)
    return out


def wanted_types(schema):
    """The types a schema or any of its alternatives names."""
    out = set()
    if not isinstance(schema, dict):
        return out
    t = schema.get("type")
    out.update(t if isinstance(t, list) else [t] if t else [])
    for key in ("allOf", "anyOf", "oneOf"):
        for sub in schema.get(key, []):
            out |= wanted_types(sub)
    return out


def typed(schema, value):
    """A form body's text values as the numbers and booleans the schema asks for (a form carries
    only text; the vendor reads "2500" as 2500 where it wants an integer)."""
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            out[k] = v
            for sub in sub_schemas(schema, k):
                out[k] = typed(sub, v)
                if out[k] is not v:
                    break
        return out
    if isinstance(value, list):
        subs = item_schemas(schema) or [{}]
        return [typed(subs[0], v) for v in value]
    if isinstance(value, str) and value != "":
        want = wanted_types(schema)
        if "integer" in want and re.match(r"^-?\d+$", value):
            return int(value)
        if "number" in want and re.match(r"^-?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$", value):
            return float(value)
        if "boolean" in want and value in ("true", "false"):
            return value == "true"
    return value


def to_json_schema(spec, node, depth=0):
    """An OpenAPI 3.0 schema as a JSON schema: $refs inlined, nullable turned into a null type."""
    if depth > 40:
        return {}
    node = resolve(spec, node)
    if isinstance(node, list):
        return [to_json_schema(spec, n, depth + 1) for n in node]
    if not isinstance(node, dict):
        return node
    out = {}
    for k, v in node.items():
        if k in ("properties", "patternProperties", "$defs", "definitions") and isinstance(v, dict):
            out[k] = {name: to_json_schema(spec, s, depth + 1) for name, s in v.items()}
        elif k in ("items", "additionalProperties", "not", "contains", "propertyNames") and isinstance(v, (dict, list)):
            out[k] = to_json_schema(spec, v, depth + 1)
        elif k in ("allOf", "anyOf", "oneOf", "prefixItems") and isinstance(v, list):
            out[k] = [to_json_schema(spec, s, depth + 1) for s in v]
        elif k in ("example", "examples", "discriminator", "xml", "externalDocs"):
            continue
        else:
            out[k] = v
    if out.pop("nullable", False) and "type" in out:
        t = out["type"]
        out["type"] = (t if isinstance(t, list) else [t]) + ["null"]
        if "enum" in out and None not in out["enum"]:
            out["enum"] = out["enum"] + [None]
    return out


def named_properties(schema, value):
    """Property names a schema names for an object value (through allOf/anyOf/oneOf), and
    whether it allows any name (a map)."""
    names, open_map = set(), False
    if not isinstance(schema, dict):
        return names, True
    names.update(schema.get("properties", {}).keys())
    ap = schema.get("additionalProperties")
    if isinstance(ap, dict) and ap:
        open_map = True
    if schema.get("patternProperties"):
        open_map = True
    for key in ("allOf", "anyOf", "oneOf"):
        for sub in schema.get(key, []):
            n, o = named_properties(sub, value)
            names |= n
            open_map = open_map or o
    if not names and not open_map and "type" not in schema and not any(k in schema for k in ("allOf", "anyOf", "oneOf")):
        open_map = True  # an empty schema: anything goes
    return names, open_map


def sub_schemas(schema, prop):
    out = []
    if not isinstance(schema, dict):
        return out
    if prop in schema.get("properties", {}):
        out.append(schema["properties"][prop])
    for key in ("allOf", "anyOf", "oneOf"):
        for sub in schema.get(key, []):
            out += sub_schemas(sub, prop)
    ap = schema.get("additionalProperties")
    if not out and isinstance(ap, dict):
        out.append(ap)
    return out


def item_schemas(schema):
    out = []
    if not isinstance(schema, dict):
        return out
    if isinstance(schema.get("items"), dict):
        out.append(schema["items"])
    for key in ("allOf", "anyOf", "oneOf"):
        for sub in schema.get(key, []):
            out += item_schemas(sub)
    return out


def unnamed(schema, value, where):
    problems = []
    if isinstance(value, dict):
        names, open_map = named_properties(schema, value)
        for k, v in value.items():
            if not open_map and k not in names:
                problems.append("%s.%s is not a property the schema names" % (where, k))
                continue
            subs = sub_schemas(schema, k)
            # With several alternatives, the value only has to fit one of them.
            results = [unnamed(s, v, where + "." + k) for s in subs] or [[]]
            best = min(results, key=len)
            problems += best
    elif isinstance(value, list):
        subs = item_schemas(schema)
        for i, v in enumerate(value):
            results = [unnamed(s, v, "%s[%d]" % (where, i)) for s in subs] or [[]]
            problems += min(results, key=len)
    return problems


def check_headers(spec, template, op, recorded):
    """The header parameters the operation (or its path) declares, checked against the request's
    headers when they were recorded (names in any case, as HTTP reads them): each one sent must
    fit its schema, and a required one must be sent. The declared names of those sent, and the
    problems found."""
    if recorded is None:
        return [], []
    sent = {k.lower(): v for k, v in recorded.items()}
    params = list(spec.get("paths", {}).get(template, {}).get("parameters", [])) + list(op.get("parameters", []))
    import jsonschema
    seen, problems = [], []
    for p in (resolve(spec, p) for p in params):
        if not isinstance(p, dict) or p.get("in") != "header":
            continue
        name = p.get("name", "")
        value = sent.get(name.lower())
        if value is None:
            if p.get("required"):
                problems.append("header %s: required, not sent" % name)
            continue
        seen.append(name)
        schema = to_json_schema(spec, p.get("schema", {}))
        for e in jsonschema.Draft7Validator(schema).iter_errors(value):
            problems.append("header %s: %s" % (name, e.message))
    return seen, problems


# The checker's own test: bodies as the program sends them pass; a misnamed field, a wrong type
# and an operation the vendor does not have are each caught.
SELF_TEST = [
    (True, {"vendor": "printful", "method": "POST", "path": "/store/products",
            "body": {"sync_product": {"name": "Harbour Blue | Poster", "thumbnail": "https://cdn.example/t.png"},
                     "sync_variants": [{"variant_id": 4011, "retail_price": "39.00",
                                        "files": [{"type": "front", "id": 5, "url": "https://cdn.example/p.png"}]}]}}),
    (True, {"vendor": "printful", "method": "POST", "path": "/files",
            "body": {"type": "default", "filename": "p.png", "url": "https://cdn.example/p.png"}}),
    (True, {"vendor": "discord", "method": "POST", "path": "/api/webhooks/1/tok",
            "body": {"username": "Tovrane", "avatar_url": "https://tovrane.com/favicon.ico",
                     "embeds": [{"title": "T", "color": 1, "fields": [{"name": "a", "value": "b", "inline": True}],
                                 "footer": {"text": "x", "icon_url": "https://a.example/f.ico"},
                                 "thumbnail": {"url": "https://a.example/t.jpg"}}]}}),
    (False, {"vendor": "printful", "method": "POST", "path": "/store/products",
             "body": {"sync_product": {"name": "A"},
                      "sync_variants": [{"variant_id": 4011, "files": [{"placement": "front", "url": "https://a/p"}]}]}}),
    (False, {"vendor": "printful", "method": "POST", "path": "/store/products",
             "body": {"sync_product": {"name": 7}, "sync_variants": []}}),
    (False, {"vendor": "discord", "method": "POST", "path": "/api/webhooks/1/tok", "body": {"embedz": []}}),
    (False, {"vendor": "printful", "method": "POST", "path": "/no/such/thing", "body": {}}),
    # Paths match the description exactly, versions included: Printful's v1 rate request passes,
    # the same body sent to a version Printful does not publish there does not.
    (True, {"vendor": "printful", "method": "POST", "path": "/shipping/rates",
            "body": {"recipient": {"address1": "1 Main St", "city": "Chatsworth", "country_code": "US",
                                   "state_code": "CA", "zip": "91311"},
                     "items": [{"variant_id": "10107", "quantity": 1}]}}),
    (False, {"vendor": "printful", "method": "POST", "path": "/v2/shipping/rates",
             "body": {"recipient": {"address1": "1 Main St", "city": "Chatsworth", "country_code": "US",
                                    "state_code": "CA", "zip": "91311"},
                      "items": [{"variant_id": "10107", "quantity": 1}]}}),
    (False, {"vendor": "printful", "method": "POST", "path": "/v9/store/products",
             "body": {"sync_product": {"name": "A"}, "sync_variants": []}}),
    (False, {"vendor": "stripe", "method": "POST", "path": "/v2/checkout/sessions", "encoding": "form",
             "body": "mode=payment&success_url=https%3A%2F%2Fa.example%2Fok"}),
    (True, {"vendor": "discord", "method": "POST", "path": "/api/v10/webhooks/1/tok", "body": {"content": "hi"}}),
    (False, {"vendor": "discord", "method": "POST", "path": "/api/v9/webhooks/1/tok", "body": {"content": "hi"}}),
    # Form bodies: Stripe's bracketed names, Twilio's flat ones, Etsy's repeated list fields.
    (True, {"vendor": "stripe", "method": "POST", "path": "/v1/checkout/sessions", "encoding": "form",
            "body": "mode=payment&success_url=https%3A%2F%2Fa.example%2Fok&line_items[0][quantity]=1&"
                    "line_items[0][price_data][currency]=usd&line_items[0][price_data][unit_amount]=2500&"
                    "line_items[0][price_data][product_data][name]=Dusk&metadata[order_id]=o-1&"
                    "payment_intent_data[application_fee_amount]=250"}),
    (False, {"vendor": "stripe", "method": "POST", "path": "/v1/checkout/sessions", "encoding": "form",
             "body": "mode=payment&success_url=https%3A%2F%2Fa.example%2Fok&line_items[0][quantity]=one"}),
    (False, {"vendor": "stripe", "method": "POST", "path": "/v1/checkout/sessions", "encoding": "form",
             "body": "mode=payment&success_url=https%3A%2F%2Fa.example%2Fok&line_items[0][price_data][currency]=usd&"
                     "line_items[0][price_data][amount]=2500"}),
    (True, {"vendor": "twilio", "method": "POST", "path": "/2010-04-01/Accounts/AC123/Messages.json",
            "encoding": "form", "body": "To=%2B15551230000&From=%2B15559870000&Body=Drop%20ready"}),
    (False, {"vendor": "twilio", "method": "POST", "path": "/2010-04-01/Accounts/AC123/Messages.json",
             "encoding": "form", "body": "to=%2B15551230000&From=%2B15559870000&Body=x"}),
    (True, {"vendor": "etsy", "method": "POST", "path": "/v3/application/shops/1/listings", "encoding": "form",
            "body": "quantity=1&title=Dusk&description=d&price=49.99&who_made=i_did&when_made=made_to_order&"
                    "taxonomy_id=2078&tags=sea&tags=sky&type=physical&shipping_profile_id=55"}),
    (False, {"vendor": "etsy", "method": "POST", "path": "/v3/application/shops/1/listings", "encoding": "form",
             "body": "quantity=1&title=Dusk&description=d&price=49.99&who_made=i_did&when_made=made_to_order"}),
    (False, {"vendor": "etsy", "method": "POST", "path": "/v3/application/shops/1/listings", "encoding": "json",
             "body": {"quantity": 1, "title": "Dusk", "description": "d", "price": 49.99, "who_made": "i_did",
                      "when_made": "made_to_order", "taxonomy_id": 2078}}),
    (True, {"vendor": "etsy", "method": "POST", "path": "/v3/application/shops/1/listings/2/files",
            "encoding": "multipart", "body": {"file": "dusk.tif", "name": "dusk.tif"}}),
    (False, {"vendor": "etsy", "method": "POST", "path": "/v3/application/shops/1/listings/2/images",
             "encoding": "multipart", "body": {"file": "dusk.png"}}),
    (True, {"vendor": "etsy", "method": "PATCH", "path": "/v3/application/shops/1/listings/2", "encoding": "form",
            "body": "state=active"}),
    # Declared headers: Resend's idempotency key passes up to its length limit.
    (True, {"vendor": "resend", "method": "POST", "path": "/emails", "headers": {"idempotency-key": "order-notice-1"},
            "body": {"from": "a@b.example", "to": ["c@d.example"], "subject": "s", "html": "<p>x</p>"}}),
    (False, {"vendor": "resend", "method": "POST", "path": "/emails", "headers": {"idempotency-key": "k" * 300},
             "body": {"from": "a@b.example", "to": ["c@d.example"], "subject": "s", "html": "<p>x</p>"}}),
]


def self_test(folder):
    import tempfile
    failed = 0
    for expect_ok, sample in SELF_TEST:
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump([sample], f)
        try:
            sys.argv = [sys.argv[0], f.name, folder]
            status = check()
        finally:
            os.unlink(f.name)
        if status == 2:
            return 1
        if (status == 0) != expect_ok:
            failed += 1
            print("SELF-TEST FAIL: %s %s was %s" % (sample["vendor"], sample["path"], "refused" if expect_ok else "accepted"))
    print("%d passed, %d failed" % (len(SELF_TEST) - failed, failed))
    return 1 if failed else 0


def main():
    if len(sys.argv) in (2, 3) and sys.argv[1] == "--self-test":
        return self_test(sys.argv[2] if len(sys.argv) == 3 else DEFAULT_FOLDER)
    return check()


def check():
    try:
        import jsonschema
    except ImportError:
        print("FAIL: python3-jsonschema is not installed (scripts/setup.sh installs it: Debian's python3-jsonschema)")
        return 2
    recorded_path = sys.argv[1]
    folder = sys.argv[2] if len(sys.argv) > 2 else DEFAULT_FOLDER
    with open(recorded_path, encoding="utf-8") as f:
        recorded = json.load(f)
    accepted = set()
    if len(sys.argv) > 3:
        with open(sys.argv[3], encoding="utf-8") as f:
            accepted = set(json.load(f))
    specs = {}
    passed = failed = 0
    for r in recorded:
        vendor = r["vendor"]
        encoding = r.get("encoding", "json")
        label = "%s %s %s" % (vendor, r["method"], r["path"])
        if vendor not in FILES:
            print("FAIL %s: no schema is carried for %s" % (label, vendor))
            return 2
        if vendor not in specs:
            path = os.path.join(folder, FILES[vendor])
            if not os.path.exists(path):
                print("FAIL: no schema at " + path)
                return 2
            specs[vendor] = load_spec(folder, vendor)
        spec = specs[vendor]
        method, path = alias(vendor, r["method"], r["path"])
        template, op = find_operation(spec, vendor, method, path)
        if op is None:
            print("FAIL %s: the schema describes no such operation" % label)
            failed += 1
            continue
        raw, declared = request_schema(spec, op, encoding)
        if raw is None:
            print("FAIL %s: the operation takes no %s body (it declares: %s)" %
                  (label, MEDIA[encoding], ", ".join(declared) or "no body"))
            failed += 1
            continue
        schema = to_json_schema(spec, raw)
        body = r["body"]
        if encoding == "form":
            body = typed(schema, decode_form(body))
        elif encoding == "multipart":
            body = typed(schema, body)
        cls = jsonschema.validators.validator_for(schema, default=jsonschema.Draft7Validator)
        if spec.get("openapi", "").startswith("3.1"):
            cls = jsonschema.Draft202012Validator
        errors = ["%s: %s" % ("/".join(str(p) for p in e.absolute_path) or "(body)", e.message)
                  for e in cls(schema).iter_errors(body)]
        errors += unnamed(schema, body, "body")
        headers_seen, header_errors = check_headers(spec, template, op, r.get("headers"))
        errors += header_errors
        for e in [e for e in errors if e in accepted]:
            print("known %s: %s" % (label, e))
        errors = [e for e in errors if e not in accepted]
        if errors:
            failed += 1
            for e in errors:
                print("FAIL %s (%s): %s" % (label, template, e))
        else:
            passed += 1
            print("ok   %s (%s)%s" % (label, template, "".join(" header %s" % h for h in headers_seen)))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
