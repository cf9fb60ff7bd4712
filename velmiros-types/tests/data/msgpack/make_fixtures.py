#!/usr/bin/python3
"""Writes the MessagePack fixtures of the velmiros-types tests with an independent encoder.

Run from anywhere with Debian's python3-msgpack installed:
    /usr/bin/python3 velmiros-types/tests/data/msgpack/make_fixtures.py
The files are committed; the tests only read them.
"""
import math
import os
import uuid

import msgpack

HERE = os.path.dirname(os.path.abspath(__file__))

ORCH = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")
PEER = uuid.UUID("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")


def write(name, value):
    with open(os.path.join(HERE, name + ".msgpack"), "wb") as f:
        f.write(msgpack.packb(value, use_bin_type=True))


def context_named(pattern, ids_as_text=False):
    def ident(u):
        return str(u) if ids_as_text else u.bytes

    return {
        "orchestrator_id": ident(ORCH),
        "call_chain": [ident(ORCH), ident(PEER)],
        "depth": 2,
        "shared_vars": {"b": [1, -2, 2.5], "a": {"nested": None}},
        "pattern": pattern,
        "remaining_budget_ms": 5000,
        "trace_id": "trace-1",
        "created_at": "2024-05-06T07:08:09.005Z",
        "efficient_mode": None,
    }


def main():
    # Messages in the current named form, as another encoder writes them.
    write("message_named_text", {"role": "user", "content": "hello"})
    write(
        "message_named_blocks",
        {
            "role": "assistant",
            "content": [
                {"type": "text", "text": "hi", "provider_metadata": {"sig": "x"}},
                {"type": "tool_use", "id": "c1", "name": "search", "input": {"q": "x"}},
                {"tool_use_id": "c1", "content": "found", "is_error": False, "type": "tool_result"},
                {"type": "thinking", "thinking": "hmm"},
                {"type": "image", "media_type": "image/png", "data": "iVBORw0K"},
                {"type": "video", "url": "http://example.invalid/v"},
            ],
            "host_meta": {"channel": "web", "n": 3},
            "visibility": "llm_only",
        },
    )
    # The same fields by position, and keyed by their numbers.
    write("message_positional", ["assistant", "hi"])
    write(
        "message_positional_full",
        ["user", [["text", "yo"]], None, {"k": True}, "user_only"],
    )
    write("message_integer_keys", {0: "system", 1: "rules", 4: 1, 7: "ignored"})

    # Orchestration contexts: named with binary ids, named with UUID texts, positional.
    workflow = {"Workflow": {"workflow_id": PEER.bytes, "step_index": 3, "step_name": "build"}}
    write("context_named", context_named(workflow))
    write("context_text_ids", context_named("AdHoc", ids_as_text=True))
    positional = list(context_named({"MapReduce": ["job", "Reduce", None]}).values())
    write("context_positional", positional)
    write(
        "message_with_context",
        {"role": "user", "content": "go", "orchestration_ctx": context_named("AdHoc")},
    )

    # A legacy canonical-session blob: quad, tri and pair arrays.
    write(
        "legacy_blob",
        [
            ["user", "hello", {"k": 1}],
            ["assistant", "ok", "x", None],
            ["system", "rules"],
            [{"user": None}, [{"type": "text", "text": "t"}], None, {"m": 1.5}],
        ],
    )

    # Content-block edge forms.
    write("block_nan_input", {"type": "tool_use", "id": "1", "name": "n", "input": math.nan})


if __name__ == "__main__":
    main()
