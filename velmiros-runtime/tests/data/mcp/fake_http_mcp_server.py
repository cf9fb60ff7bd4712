#!/usr/bin/env python3
"""A streamable-HTTP MCP server on 127.0.0.1 (port 0) for the client tests.

Prints its port on the first line of standard output. Answers initialize with a session id,
tools/list with two tools, and tools/call as JSON or, for the tool "stream", as an event
stream. Records the headers of every request so a test can ask for them with the tool
"headers". The first argument "broken" makes it answer every request with HTTP 500.
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODE = sys.argv[1] if len(sys.argv) > 1 else "normal"
SEEN = []


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply_json(self, value, status=200, session=None):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if session:
            self.send_header("Mcp-Session-Id", session)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_DELETE(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", 0))
        message = json.loads(self.rfile.read(length))
        SEEN.append({k.lower(): v for k, v in self.headers.items()})
        if MODE == "broken":
            self.reply_json({"error": "down"}, 500)
            return
        rid = message.get("id")
        method = message.get("method")
        if rid is None:
            self.send_response(202)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if method == "initialize":
            self.reply_json({"jsonrpc": "2.0", "id": rid, "result": {
                "protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                "serverInfo": {"name": "fake-http", "version": "1"}}}, session="session-1")
            return
        if self.headers.get("Mcp-Session-Id") != "session-1":
            self.reply_json({"error": "no session"}, 400)
            return
        if method == "tools/list":
            self.reply_json({"jsonrpc": "2.0", "id": rid, "result": {"tools": [
                {"name": "headers", "description": "Headers of the last requests"},
                {"name": "stream", "description": "An answer as an event stream"}]}})
        elif method == "tools/call":
            name = message["params"]["name"]
            if name == "headers":
                text = json.dumps(SEEN[-2] if len(SEEN) > 1 else {})
                self.reply_json({"jsonrpc": "2.0", "id": rid, "result": {"content": [{"type": "text", "text": text}]}})
            else:
                event = json.dumps({"jsonrpc": "2.0", "id": rid, "result": {"content": [{"type": "text", "text": "streamed"}]}})
                body = ("event: message\ndata: " + event + "\n\n").encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
        else:
            self.reply_json({"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "Method not found"}})


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
