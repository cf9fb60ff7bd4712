#!/usr/bin/env python3
"""A small MCP server over standard streams for the client tests, misbehaving on request.

The first argument picks the behaviour:
  normal          tools over three pages, calls answered as described in TOOLS below
  endless-cursor  every tools/list page carries a nextCursor
  no-reply        reads requests and never answers
  list-error      the second tools/list page is a JSON-RPC error
  chatty          a few log lines on standard output before the first answer
  garbage-lines   endless lines that are no JSON-RPC, instead of any answer
  garbage-stream  endless bytes without a line feed, instead of any answer
  dies-at-init    closes its output at the initialize request, then writes a traceback to
                  standard error and exits
Every run writes one line to standard error at start.
"""
import json
import os
import sys
import time

MODE = sys.argv[1] if len(sys.argv) > 1 else "normal"

PAGES = [
    [{"name": "echo", "description": "Echo the text back", "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}},
     {"name": "Search-Files", "description": "Search files"}],
    [{"name": "search_files", "description": "Another search"},
     {"name": "env", "description": "The environment of this process"},
     {"name": "big", "description": "A huge answer"}],
    [{"name": "slow", "description": "Never answers"},
     {"name": "fail", "description": "A JSON-RPC error"},
     {"name": "boom", "description": "A result marked as an error"},
     {"name": "image", "description": "An image only"},
     {"name": "exit", "description": "The server exits mid-call"},
     {"name": "odd-type", "description": "A content item whose type is a number"},
     {"name": "noise", "description": "Endless output that is no JSON-RPC"},
     {"name": "t\u00e4st.tool with spaces", "description": ""}],
]


def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def result(rid, value):
    send({"jsonrpc": "2.0", "id": rid, "result": value})


def text(rid, value, is_error=False):
    result(rid, {"content": [{"type": "text", "text": value}], "isError": is_error})


def call(rid, name, args):
    if args is None:  # the request carried no arguments
        if name == "echo":
            text(rid, "echo:(no arguments)")
            return
        args = {}
    if name == "echo":
        text(rid, "echo:" + str(args.get("text", "")) + ":" + json.dumps(args, sort_keys=True, separators=(",", ":")))
    elif name in ("Search-Files", "search_files"):
        text(rid, "called " + name)
    elif name == "env":
        text(rid, json.dumps(dict(os.environ), sort_keys=True))
    elif name == "big":
        size = int(args.get("bytes", 5_000_000))
        text(rid, "\u00e9" * (size // 2))
    elif name == "slow":
        pass  # never answered; the server goes on with other requests
    elif name == "fail":
        send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32602, "message": "bad input", "data": {"field": "x"}}})
    elif name == "boom":
        text(rid, "boom", True)
    elif name == "image":
        result(rid, {"content": [{"type": "image", "data": "AAAA", "mimeType": "image/png"}], "isError": True})
    elif name == "exit":
        os._exit(3)
    elif name == "odd-type":
        result(rid, {"content": [{"type": 1, "text": "a"}]})
    elif name == "noise":
        garbage("lines")
    else:
        send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "no tool " + name}})


def garbage(kind):
    chunk = "not a frame\n" * 1000 if kind == "lines" else "x" * 10000
    try:
        while True:
            sys.stdout.write(chunk)
            sys.stdout.flush()
    except (BrokenPipeError, OSError):
        os._exit(0)


def main():
    sys.stderr.write("fake server starting, mode " + MODE + "\n")
    sys.stderr.flush()
    if MODE == "chatty":
        for n in range(20):
            sys.stdout.write("server log line %d\n" % n)
        sys.stdout.write("\n\n[1, 2]\n{}\n")
        sys.stdout.flush()
    elif MODE.startswith("garbage-"):
        garbage(MODE[len("garbage-"):])
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        message = json.loads(line)
        method = message.get("method")
        rid = message.get("id")
        if rid is None:
            continue  # a notification
        if MODE == "no-reply":
            continue
        if MODE == "dies-at-init":
            os.close(1)
            sys.stderr.write("Traceback (most recent call last):\n  File \"server.py\", line 1\n"
                             "RuntimeError: no config\n")
            sys.stderr.flush()
            os._exit(1)
        params = message.get("params") or {}
        if method == "initialize":
            result(rid, {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                         "serverInfo": {"name": "fake", "version": "1"}})
        elif method == "tools/list":
            cursor = params.get("cursor")
            if MODE == "endless-cursor":
                page = int(cursor or 0)
                result(rid, {"tools": [{"name": "t%d" % page}], "nextCursor": str(page + 1)})
                continue
            page = int(cursor or 0)
            if MODE == "list-error" and page == 1:
                send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32603, "message": "listing broke"}})
                continue
            reply = {"tools": PAGES[page]}
            if page + 1 < len(PAGES):
                reply["nextCursor"] = str(page + 1)
            result(rid, reply)
        elif method == "tools/call":
            call(rid, params.get("name"), params.get("arguments"))
        else:
            send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "Method not found"}})


main()
