#!/usr/bin/python3
"""A loopback stand-in for the OpenAI Responses API, for running the real Codex
CLI against scripted replies.

Prints "responses stand-in listening on 127.0.0.1:PORT" as its first line, then
serves until killed. Every request is appended to the --log file as one JSON
line (method, path, a few headers, the body).

The reply to POST <base>/responses is chosen by the last prompt the user typed
in the request (Codex's own context messages, such as <environment_context>,
aside):

  contains "SLOW"       the slow reply: SLOW_WORDS streamed one word every
                        --slow-step seconds, for interrupting mid-stream
  contains "RUN SHELL"  SHELL_PREAMBLE (a commentary message) and a call of the
                        shell tool Codex offers ("exec_command", else "shell")
                        running SHELL_COMMAND in the working folder; once its
                        output is back, SHELL_REPLY, after --hold-after-tool
                        seconds (the turn runs meanwhile, its preamble written)
  contains "ECHO BACK"  ECHO_REPLY followed by the prompt itself, unchanged
  anything else         PLAIN_REPLY

Requests that ask for structured output (the session title) get a value of
their JSON schema with SIDE_REPLY as every string. Every answer is streamed as
Server-Sent Events the way the Responses API streams them (response.created,
response.in_progress, response.output_item.added, response.content_part.added,
response.output_text.delta, …, response.output_item.done, response.completed).
GET <base>/models answers with an empty model list, which Codex takes as "no
metadata for this model". Any other path gets an empty JSON object. Each
streamed answer adds a line {"stream": "complete"} or {"stream": "cut"} (the
client stopped listening) to the log when it ends, and the slow reply
{"stream": "words", "words": N} after each word it sent.
"""

import argparse
import itertools
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from standin_server import StandinHandler, filled, next_id, serve, write_log  # noqa: E402

PLAIN_REPLY = "Plain reply from the stand-in: the build is green."
SHELL_PREAMBLE = "I will create the file with touch."
SHELL_COMMAND = "touch made-by-codex.txt"
SHELL_REPLY = "Created made-by-codex.txt with touch."
ECHO_REPLY = "You wrote:"
SIDE_REPLY = "Stand-in session"
SLOW_WORDS = ("Slow reply word one, word two, word three, word four, word five, word six, "
              "word seven, word eight, word nine, word ten, word eleven, word twelve.").split(" ")



def input_texts(item):
    """The texts of a message item's content, string or parts."""
    content = item.get("content")
    if isinstance(content, str):
        return [content]
    return [part.get("text", "") for part in content or []
            if isinstance(part, dict) and part.get("type") in ("input_text", "output_text", "text")]


def is_context(text):
    """Codex's own messages in the user role start with a tag of theirs:
    <environment_context>, <user_instructions>, "# AGENTS.md instructions…"."""
    stripped = text.lstrip()
    return stripped.startswith("<") or stripped.startswith("# AGENTS.md")


def last_prompt(items):
    """The text of the last user message that somebody typed."""
    for item in reversed(items):
        if item.get("type", "message") != "message" or item.get("role") != "user":
            continue
        texts = [t for t in input_texts(item) if not is_context(t)]
        if texts:
            return "\n".join(texts)
    return ""


def pending_tool_output(items):
    """The last item when it carries the output of a tool call."""
    if items and items[-1].get("type") in ("function_call_output", "custom_tool_call_output"):
        return items[-1]
    return None


def shell_call(body, cwd):
    """A call of the shell tool that the request offers, running SHELL_COMMAND."""
    names = [tool.get("name") for tool in body.get("tools") or [] if isinstance(tool, dict)]
    if "exec_command" in names or "shell" not in names:
        arguments = {"cmd": SHELL_COMMAND, "workdir": cwd}
        name = "exec_command"
    else:
        arguments = {"command": ["bash", "-lc", SHELL_COMMAND], "workdir": cwd}
        name = "shell"
    return {"type": "function_call", "name": name, "arguments": json.dumps(arguments)}


def plan(body, cwd):
    """The output items to stream: messages {"type": "message", "words": [...],
    "step": seconds, "phase": ...} and function calls."""
    items = body.get("input") or []
    schema = structured_output_schema(body)
    if schema is not None:
        return [message([json.dumps(filled(schema, SIDE_REPLY))])]
    prompt = last_prompt(items)
    if pending_tool_output(items) is not None:
        return [message([SHELL_REPLY if "RUN SHELL" in prompt else PLAIN_REPLY], phase="final_answer")]
    if "SLOW" in prompt:
        return [message(SLOW_WORDS, step=ARGS.slow_step, phase="final_answer")]
    if "RUN SHELL" in prompt:
        return [message([SHELL_PREAMBLE], phase="commentary"), shell_call(body, cwd)]
    if "ECHO BACK" in prompt:
        return [message([ECHO_REPLY + "\n" + prompt], phase="final_answer")]
    return [message([PLAIN_REPLY], phase="final_answer")]


def message(words, step=0, phase=None):
    return {"type": "message", "words": words, "step": step, "phase": phase}


def structured_output_schema(body):
    """The JSON schema the answer must follow, when the request asks for one."""
    form = (body.get("text") or {}).get("format") or {}
    return form.get("schema") if form.get("type") == "json_schema" else None




def working_folder(body):
    """--cwd, else the folder Codex names in its <environment_context>."""
    if ARGS.cwd:
        return ARGS.cwd
    for item in body.get("input") or []:
        for text in input_texts(item) if isinstance(item, dict) else []:
            start = text.find("<cwd>")
            end = text.find("</cwd>", start)
            if start >= 0 and end > start:
                return text[start + len("<cwd>"):end].strip()
    return "."


class Handler(StandinHandler):
    logged_headers = ("authorization", "user-agent", "originator", "openai-beta")




    def do_GET(self):
        self.record(None, time.time())
        path = self.path.split("?", 1)[0]
        self.send_json(200, {"models": []} if path.endswith("/models") else {})

    def do_POST(self):
        body = self.read_body()
        self.record(body, time.time())
        path = self.path.split("?", 1)[0]
        if path.endswith("/responses") and isinstance(body, dict):
            if pending_tool_output(body.get("input") or []) is not None and ARGS.hold_after_tool:
                time.sleep(ARGS.hold_after_tool)
            self.stream(body, plan(body, working_folder(body)))
        else:
            self.send_json(200, {})

    def stream(self, body, items):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        self.sequence = itertools.count()
        response = {"id": next_id("resp"), "object": "response", "created_at": int(time.time()),
                    "status": "in_progress", "model": body.get("model", "stand-in"), "output": []}
        try:
            self.event("response.created", {"response": response})
            self.event("response.in_progress", {"response": response})
            done = []
            for index, item in enumerate(items):
                done.append(self.stream_message(index, item) if item["type"] == "message"
                            else self.stream_call(index, item))
            usage = {"input_tokens": 100, "input_tokens_details": {"cached_tokens": 0},
                     "output_tokens": 20, "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 120}
            self.event("response.completed", {"response": dict(response, status="completed", output=done,
                                                               usage=usage)})
            write_log({"time": time.time(), "stream": "complete"})
        except (BrokenPipeError, ConnectionResetError):
            write_log({"time": time.time(), "stream": "cut"})  # the client stopped listening: an interruption

    def stream_message(self, index, plan_item):
        item_id = next_id("msg")
        item = {"id": item_id, "type": "message", "status": "in_progress", "role": "assistant", "content": []}
        if plan_item["phase"]:
            item["phase"] = plan_item["phase"]
        self.event("response.output_item.added", {"output_index": index, "item": item})
        part = {"type": "output_text", "text": "", "annotations": []}
        where = {"item_id": item_id, "output_index": index, "content_index": 0}
        self.event("response.content_part.added", dict(where, part=part))
        text = ""
        for n, word in enumerate(plan_item["words"]):
            if n > 0 and plan_item["step"]:
                time.sleep(plan_item["step"])
            piece = word if n == 0 else " " + word
            text += piece
            self.event("response.output_text.delta", dict(where, delta=piece))
            if plan_item["step"]:
                write_log({"time": time.time(), "stream": "words", "words": n + 1})
        self.event("response.output_text.done", dict(where, text=text))
        part = dict(part, text=text)
        self.event("response.content_part.done", dict(where, part=part))
        item = dict(item, status="completed", content=[part])
        self.event("response.output_item.done", {"output_index": index, "item": item})
        return item

    def stream_call(self, index, plan_item):
        item = {"id": next_id("fc"), "type": "function_call", "status": "in_progress", "call_id": next_id("call"),
                "name": plan_item["name"], "arguments": ""}
        self.event("response.output_item.added", {"output_index": index, "item": item})
        where = {"item_id": item["id"], "output_index": index}
        self.event("response.function_call_arguments.delta", dict(where, delta=plan_item["arguments"]))
        self.event("response.function_call_arguments.done", dict(where, arguments=plan_item["arguments"]))
        item = dict(item, status="completed", arguments=plan_item["arguments"])
        self.event("response.output_item.done", {"output_index": index, "item": item})
        return item

    def event(self, name, data):
        super().event(name, dict({"type": name, "sequence_number": next(self.sequence)}, **data))




def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True, help="file to which each request is appended")
    parser.add_argument("--slow-step", type=float, default=0.8, help="seconds between the slow reply's words")
    parser.add_argument("--hold-after-tool", type=float, default=0,
                        help="seconds to wait before answering a tool's output")
    parser.add_argument("--cwd", default="", help="the working folder of Codex (else read from its context)")
    ARGS = parser.parse_args()
    serve(Handler, "responses", ARGS.log)


ARGS = None
if __name__ == "__main__":
    main()
