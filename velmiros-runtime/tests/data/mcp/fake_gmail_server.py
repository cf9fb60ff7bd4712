#!/usr/bin/env python3
"""A small MCP e-mail server over standard streams, named after its first argument.

Tools: <name>_read_emails, <name>_search_emails, <name>_create_draft, <name>_send_email and
<name>_reply_email. Each answers with the arguments it was given as JSON text (or "(no
arguments)" when the request carries none); a call whose
"to" has no "@" or whose "message_id" or "folder" is "gone" is answered with isError (the server refused).
A resource "mail://inbox/1" is readable, with one text item; "mail://slow" answers after two
seconds; "mail://odd" answers with a result that holds no contents.
"""
import json
import sys
import time

NAME = sys.argv[1] if len(sys.argv) > 1 else "gmail"
SUFFIXES = ["_read_emails", "_search_emails", "_create_draft", "_send_email", "_reply_email"]


def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def text(rid, value, is_error=False):
    send({"jsonrpc": "2.0", "id": rid,
          "result": {"content": [{"type": "text", "text": value}], "isError": is_error}})


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        message = json.loads(line)
        rid = message.get("id")
        if rid is None:
            continue
        method = message.get("method")
        params = message.get("params") or {}
        if method == "initialize":
            send({"jsonrpc": "2.0", "id": rid, "result": {
                "protocolVersion": "2025-06-18", "capabilities": {"tools": {}, "resources": {}},
                "serverInfo": {"name": NAME, "version": "1"}}})
        elif method == "tools/list":
            send({"jsonrpc": "2.0", "id": rid, "result": {
                "tools": [{"name": NAME + s, "inputSchema": {"type": "object"}} for s in SUFFIXES]}})
        elif method == "tools/call":
            name = params.get("name", "")
            if "arguments" not in params:
                text(rid, name + " (no arguments)")
                continue
            args = params.get("arguments") or {}
            refused = (("to" in args and "@" not in str(args["to"])) or args.get("message_id") == "gone"
                       or args.get("folder") == "gone")
            text(rid, name + " " + json.dumps(args, sort_keys=True), refused)
        elif method == "resources/read":
            uri = params.get("uri")
            if uri == "mail://slow":
                time.sleep(2)
                send({"jsonrpc": "2.0", "id": rid, "result": {"contents": [{"uri": uri, "text": "late"}]}})
            elif uri == "mail://odd":
                send({"jsonrpc": "2.0", "id": rid, "result": {"items": []}})
            elif uri == "mail://inbox/1":
                send({"jsonrpc": "2.0", "id": rid, "result": {"contents": [
                    {"uri": uri, "text": "Subject: hello"}, {"uri": uri, "blob": "AAAAAAAA"}]}})
            else:
                send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32002, "message": "Resource not found"}})
        else:
            send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "Method not found"}})


main()
