#!/usr/bin/python3
# A small stand-in for the Anthropic Messages API on 127.0.0.1, for running
# the real Claude Code CLI offline in the engine's tests.
#
#   fake_anthropic_api.py LOG [REPLIES]
#
# Prints the port it listens on, then serves until killed. Every request is
# appended to LOG as {"path", "body"}. Streamed requests (the conversation)
# get the replies of the REPLIES file (a JSON array) in order, the last one
# again when they run out; each reply is {"text": "..."} or
# {"tool_use": {"name": "...", "input": {...}}}. Without REPLIES every reply
# is one fixed text. Other requests get a plain JSON message.
import http.server, json, sys, threading

log = open(sys.argv[1], "a")
replies = [{"text": "Aye, captain. Fake model here."}]
if len(sys.argv) > 2:
    with open(sys.argv[2]) as f:
        replies = json.load(f)
lock = threading.Lock()
served = [0]

def next_reply():
    with lock:
        r = replies[min(served[0], len(replies) - 1)]
        served[0] += 1
        return r

def sse(events):
    return b"".join(f"event: {e}\ndata: {json.dumps(d)}\n\n".encode() for e, d in events)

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

    def do_POST(self):
        n = int(self.headers.get("Content-Length", 0))
        body = json.loads(self.rfile.read(n) or b"{}")
        with lock:
            log.write(json.dumps({"path": self.path, "body": body}) + "\n")
            log.flush()
        msg = {"id": "msg_1", "type": "message", "role": "assistant", "model": body.get("model", "m"),
               "content": [], "stop_reason": None, "stop_sequence": None,
               "usage": {"input_tokens": 10, "output_tokens": 1}}
        if not body.get("stream"):
            msg["content"] = [{"type": "text", "text": replies[0].get("text", "ok")}]
            msg["stop_reason"] = "end_turn"
            self.send("application/json", json.dumps(msg).encode())
            return
        r = next_reply()
        events = [("message_start", {"type": "message_start", "message": msg})]
        if "tool_use" in r:
            t = r["tool_use"]
            block = {"type": "tool_use", "id": "toolu_%d" % served[0], "name": t["name"], "input": {}}
            events += [("content_block_start", {"type": "content_block_start", "index": 0, "content_block": block}),
                       ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                "delta": {"type": "input_json_delta",
                                                          "partial_json": json.dumps(t.get("input", {}))}}),
                       ("content_block_stop", {"type": "content_block_stop", "index": 0})]
            stop = "tool_use"
        else:
            events += [("content_block_start", {"type": "content_block_start", "index": 0,
                                                 "content_block": {"type": "text", "text": ""}}),
                       ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                "delta": {"type": "text_delta", "text": r.get("text", "")}}),
                       ("content_block_stop", {"type": "content_block_stop", "index": 0})]
            stop = "end_turn"
        events += [("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                                      "usage": {"output_tokens": 7}}),
                   ("message_stop", {"type": "message_stop"})]
        self.send("text/event-stream", sse(events))

s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
