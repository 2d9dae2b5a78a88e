#!/usr/bin/python3
# A small stand-in for the Anthropic Messages API on 127.0.0.1, for running
# the real Claude Code CLI offline in the engine's tests and by-hand tools.
#
#   fake_anthropic_api.py LOG [REPLIES]
#
# Prints the port it listens on, then serves until killed. Every request is
# appended to LOG as {"path", "body"}.
#
# Without REPLIES every reply is one fixed text. REPLIES is a JSON file of
# one of two forms:
#   - an array: streamed requests (the conversation) get its replies in
#     order, the last one again when they run out;
#   - an object {"rules": [{"match": REGEX, "steps": [REPLY, ...]}, ...],
#     "default": REPLY}: a conversation request (one that offers tools) is
#     answered by the first rule whose REGEX is found in the text of its last
#     message from the user (a user message without tool results); the step
#     is the number of assistant messages after that one, so each tool result
#     the CLI sends back moves the conversation to the next step, the last
#     step again when they run out. The regex's named groups stand in the
#     step's texts and tool inputs as {name}. Requests no rule matches get
#     "default" (else the fixed text).
# A REPLY is {"text": "..."} or {"tool_use": {"name": "...", "input": {...}}},
# either with "delay": seconds. A delayed reply streams slowly, as a busy
# model does: its message starts at once, a ping goes out every 2 s, a text
# arrives word by word spread over the delay, a tool call at its end.
# Other requests get a plain JSON message at once.
import http.server, json, re, sys, threading, time

log = open(sys.argv[1], "a")
replies = [{"text": "Aye, captain. Fake model here."}]
rules, default = None, replies[0]
if len(sys.argv) > 2:
    with open(sys.argv[2]) as f:
        loaded = json.load(f)
    if isinstance(loaded, dict):
        rules = [(re.compile(r["match"]), r["steps"]) for r in loaded.get("rules", [])]
        default = loaded.get("default", default)
    else:
        replies = loaded
lock = threading.Lock()
served = [0]
tool_ids = [0]
served_messages = [0]


def write_log(entry):
    with lock:
        log.write(json.dumps(entry) + "\n")
        log.flush()


def text_of(content):
    if isinstance(content, str):
        return content
    return "\n".join(b.get("text", "") for b in content if isinstance(b, dict) and b.get("type") == "text")


def is_from_user(m):
    if m.get("role") != "user":
        return False
    c = m.get("content")
    return isinstance(c, str) or not any(isinstance(b, dict) and b.get("type") == "tool_result" for b in c)


def fill(value, groups):
    if isinstance(value, str):
        for k, v in groups.items():
            value = value.replace("{%s}" % k, v or "")
        return value
    if isinstance(value, list):
        return [fill(v, groups) for v in value]
    if isinstance(value, dict):
        return {k: fill(v, groups) for k, v in value.items()}
    return value


def pick(body):
    """The reply for one streamed request."""
    if rules is None:
        with lock:
            r = replies[min(served[0], len(replies) - 1)]
            served[0] += 1
        return r
    msgs = body.get("messages", [])
    if body.get("tools"):
        last = max((i for i, m in enumerate(msgs) if is_from_user(m)), default=None)
        if last is not None:
            prompt = text_of(msgs[last].get("content", ""))
            step = sum(1 for m in msgs[last + 1:] if m.get("role") == "assistant")
            for rx, steps in rules:
                m = rx.search(prompt)
                if m:
                    return fill(steps[min(step, len(steps) - 1)], m.groupdict())
    return default


def sse(event, data):
    return f"event: {event}\ndata: {json.dumps(data)}\n\n".encode()


class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def send(self, ctype, data):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def do_POST(self):
        n = int(self.headers.get("Content-Length", 0))
        body = json.loads(self.rfile.read(n) or b"{}")
        write_log({"path": self.path, "body": body})
        with lock:
            served_messages[0] += 1
            msg_id = "msg_%d" % served_messages[0]
        # Each answer has an id of its own: the CLI joins parts with one id into one message.
        msg = {"id": msg_id, "type": "message", "role": "assistant", "model": body.get("model", "m"),
               "content": [], "stop_reason": None, "stop_sequence": None,
               "usage": {"input_tokens": 10, "output_tokens": 1}}
        if not body.get("stream"):
            first = replies[0] if rules is None else default
            msg["content"] = [{"type": "text", "text": first.get("text", "ok")}]
            msg["stop_reason"] = "end_turn"
            self.send("application/json", json.dumps(msg).encode())
            return
        try:
            self.stream(msg, pick(body))
        except (BrokenPipeError, ConnectionResetError):
            pass  # the CLI went away mid-answer (stopped, killed)

    def stream(self, msg, r):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        delay = float(r.get("delay", 0))
        start = time.monotonic()
        self.chunk(sse("message_start", {"type": "message_start", "message": msg}))

        def wait_until(t):  # pings keep the stream alive while the "model" thinks
            while True:
                left = start + t - time.monotonic()
                if left <= 0:
                    return
                time.sleep(min(left, 2.0))
                if start + t - time.monotonic() > 0:
                    self.chunk(sse("ping", {"type": "ping"}))

        if "tool_use" in r:
            t = r["tool_use"]
            with lock:
                tool_ids[0] += 1
                tool_id = "toolu_%d" % tool_ids[0]
            wait_until(delay)
            block = {"type": "tool_use", "id": tool_id, "name": t["name"], "input": {}}
            self.chunk(sse("content_block_start", {"type": "content_block_start", "index": 0, "content_block": block}))
            self.chunk(sse("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                   "delta": {"type": "input_json_delta",
                                                             "partial_json": json.dumps(t.get("input", {}))}}))
            stop = "tool_use"
        else:
            self.chunk(sse("content_block_start", {"type": "content_block_start", "index": 0,
                                                   "content_block": {"type": "text", "text": ""}}))
            words = re.findall(r"\S+\s*", r.get("text", "")) or [""]
            for i, w in enumerate(words):
                wait_until(delay * (i + 1) / len(words))
                self.chunk(sse("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                       "delta": {"type": "text_delta", "text": w}}))
            stop = "end_turn"
        self.chunk(sse("content_block_stop", {"type": "content_block_stop", "index": 0}))
        self.chunk(sse("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                                         "usage": {"output_tokens": 7}}))
        self.chunk(sse("message_stop", {"type": "message_stop"}))
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()


s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
s.daemon_threads = True
print(s.server_address[1], flush=True)
s.serve_forever()
