#!/usr/bin/env python3
"""A scriptable HTTP/1.1 site on 127.0.0.1 for the tests, on raw sockets so it can misbehave.

A test starts it; it listens on a free port and prints one JSON line {"port": N}. It is then
driven by JSON commands, one a line on standard input, each answered by one JSON line on standard
output; it stops at {"op": "stop"} or when standard input closes.

Commands:
  {"op": "route", "method": "GET", "target": "/api/x?y=1", "answers": [ANSWER, ...]}
      Scripts the answers to requests with that method and target (path and query exactly as
      sent); "path" in place of "target" matches that path whatever the query. The answers are
      used in turn and the last one repeats. A target wins over a path. Requests that match no
      route get 404 with an empty body.
  {"op": "requests"}  -> {"requests": [REQUEST, ...]}: everything received so far, in order.
  {"op": "reset"}     forgets the routes and the requests, and holds answers again.
  {"op": "release"}   lets every held answer go, now and until the next reset.
  {"op": "stop"}

ANSWER, every key optional:
  status (200), reason (the usual phrase), headers [[name, value], ...] or {name: value},
  body (text) | body_b64 | body_file (a path) | body_parts [[text, count], ...] (the texts one
      after the other, each repeated count times, made as they are sent: a body of a gigabyte
      costs no memory; with the automatic length only) | rows_dir (a path: the body is
      {"rows": [...]} holding, in the order of the request's "ids" parameter, the JSON text of
      the file "<id>.json" in that directory for each id that has one: a bodies answer),
  length: "auto" (Content-Length of the body; the default) | null (no length: the body ends when
      the connection closes) | N (a declared Content-Length, whatever the body holds),
  chunked: send the body with chunked transfer coding, chunk_size bytes a chunk (4096),
  close: close the connection after the answer (with "Connection: close"),
  drop: close the connection on reading the request, answering nothing,
  stall_head: seconds to wait before answering,
  hold: wait before answering until the test sends {"op": "release"} (or the site stops),
  stall_body: {"after": N, "seconds": S} or {"after": N, "hold": true}: send the head and N bytes
      of the body, wait S seconds (or, with hold, until the test sends "release"), go on,
  drip: {"bytes": N, "seconds": S}: send the body (or the raw bytes) N bytes at a time, waiting S
      between pieces,
  truncate: N: send only N bytes of the body, then close,
  raw | raw_b64: send these bytes in place of an answer, then close.
  slow_read: S: read the first half of the request's body (one with a Content-Length) at an even
      pace over S seconds, then the rest at once, and answer.

REQUEST: {"conn": the connection's number (from 1, in order of acceptance), "request_line",
  "method", "target", "version", "headers": [[name, value], ...] as received, "body_size",
  "body_sha256", "body_b64" (bodies up to 1 MiB), and for a multipart/form-data body either
  "multipart": {"boundary", "parts": [{"name", "filename" (or null), "type" (or null),
  "headers", "size", "sha256", "data_b64" (up to 1 MiB)}]} or "multipart_error": why the body is
  not strict multipart (CRLF framing, boundary lines, the closing line last)}.
Text of the request's head is read as Latin-1, byte for byte.
"""

import base64
import hashlib
import http
import json
import re
import socket
import sys
import threading
import time

MAX_KEPT = 1 << 20
stop = threading.Event()
released = threading.Event()  # set by "release": held answers go
lock = threading.Lock()
routes = {}  # (method, "target"|"path", text) -> {"answers": [...], "used": n}
requests = []
open_sockets = set()
connection_count = 0


class Closed(Exception):
    """The peer closed the connection, or the site is stopping."""


def b64(data):
    return base64.b64encode(data).decode("ascii")


def recv_more(sock, buf):
    chunk = sock.recv(65536)
    if not chunk:
        raise Closed()
    buf.extend(chunk)


def read_body(sock, buf, length, pace):
    """Reads a body of `length` bytes into `buf` (which may already hold its first bytes) and gives
    its SHA-256, taken as the bytes come, so that a long body is answered as soon as it is in.
    `pace` (seconds, or None) reads the first half at an even pace over that time; the second half
    comes at once, so that what the kernel's buffers held back makes no pause before the answer."""
    digest = hashlib.sha256()
    hashed = 0
    started = time.monotonic()
    while True:
        end = min(len(buf), length)
        if end > hashed:
            with memoryview(buf) as view:
                digest.update(view[hashed:end])
            hashed = end
        if hashed == length:
            return digest.hexdigest()
        if pace and hashed < length / 2:
            wait = started + pace * hashed / (length / 2) - time.monotonic()
            if wait > 0 and stop.wait(wait):
                raise Closed()
        recv_more(sock, buf)


def read_request(sock, buf):
    """Reads one request from `sock` (bytes already read are in `buf`); None at a clean end."""
    while b"\r\n\r\n" not in buf:
        try:
            recv_more(sock, buf)
        except Closed:
            if buf:
                raise
            return None
    end = buf.index(b"\r\n\r\n")
    head = bytes(buf[:end]).decode("latin-1")
    del buf[: end + 4]
    lines = head.split("\r\n")
    request_line = lines[0]
    parts = request_line.split(" ")
    method, target, version = (parts + ["", "", ""])[:3]
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append([name, value.strip(" \t")])

    def header(name):
        for key, value in headers:
            if key.lower() == name:
                return value
        return None

    content_type = header("content-type") or ""
    multipart = content_type.lower().startswith("multipart/form-data")
    body = b""
    if (header("transfer-encoding") or "").lower() == "chunked":
        body = bytearray()
        while True:
            while b"\r\n" not in buf:
                recv_more(sock, buf)
            line_end = buf.index(b"\r\n")
            size = int(bytes(buf[:line_end]).split(b";")[0], 16)
            del buf[: line_end + 2]
            while len(buf) < size + 2:
                recv_more(sock, buf)
            body += buf[:size]
            del buf[: size + 2]
            if size == 0:
                break
        body = bytes(body)
        body_size, sha256 = len(body), hashlib.sha256(body).hexdigest()
    elif header("content-length") is not None:
        body_size = int(header("content-length"))
        pace = find_answer(method, target, use=False).get("slow_read")
        sha256 = read_body(sock, buf, body_size, pace)
        # The bytes themselves only where they are kept or read further.
        body = bytes(buf[:body_size]) if body_size <= MAX_KEPT or multipart else None
        del buf[:body_size]
    else:
        body_size, sha256 = 0, hashlib.sha256(b"").hexdigest()

    entry = {
        "request_line": request_line,
        "method": method,
        "target": target,
        "version": version,
        "headers": headers,
        "body_size": body_size,
        "body_sha256": sha256,
    }
    if body_size <= MAX_KEPT:
        entry["body_b64"] = b64(body)
    if multipart:
        try:
            entry["multipart"] = parse_multipart(content_type, body)
        except ValueError as e:
            entry["multipart_error"] = str(e)
    return entry


def parse_params(value):
    """The parameters of a header value: name -> value, quoted or not."""
    params = {}
    for m in re.finditer(r';\s*([^=;\s]+)=("([^"]*)"|[^;]*)', value):
        params[m.group(1).lower()] = m.group(3) if m.group(3) is not None else m.group(2).strip()
    return params


def parse_multipart(content_type, body):
    """Reads a multipart/form-data body strictly, or raises ValueError saying what is wrong."""
    boundary = parse_params(content_type).get("boundary")
    if not boundary:
        raise ValueError("no boundary in the content type")
    delim = b"--" + boundary.encode("latin-1")
    result = {"boundary": boundary, "parts": []}
    if body == delim + b"--\r\n":
        return result
    if not body.startswith(delim + b"\r\n"):
        raise ValueError("the body does not begin with the boundary line")
    pos = len(delim) + 2
    while True:
        head_end = body.find(b"\r\n\r\n", pos)
        if head_end < 0:
            raise ValueError("a part's headers do not end with an empty line")
        headers = []
        for line in body[pos:head_end].split(b"\r\n"):
            name, sep, value = line.decode("utf-8", "replace").partition(":")
            if not sep:
                raise ValueError("a part's header line has no colon: " + line.decode("latin-1"))
            headers.append([name, value.strip()])
        disposition = next((v for k, v in headers if k.lower() == "content-disposition"), None)
        if disposition is None or not disposition.startswith("form-data"):
            raise ValueError("a part without Content-Disposition: form-data")
        params = parse_params(disposition)
        if "name" not in params:
            raise ValueError("a part without a name")
        content_start = head_end + 4
        end = body.find(b"\r\n" + delim, content_start)
        if end < 0:
            raise ValueError("a part is not closed by a boundary line")
        data = body[content_start:end]
        result["parts"].append({
            "name": params["name"],
            "filename": params.get("filename"),
            "type": next((v for k, v in headers if k.lower() == "content-type"), None),
            "headers": headers,
            "size": len(data),
            "sha256": hashlib.sha256(data).hexdigest(),
            **({"data_b64": b64(data)} if len(data) <= MAX_KEPT else {}),
        })
        after = end + 2 + len(delim)
        if body[after:after + 2] == b"\r\n":
            pos = after + 2
        elif body[after:after + 4] == b"--\r\n":
            if after + 4 != len(body):
                raise ValueError("bytes after the closing line")
            return result
        else:
            raise ValueError("a boundary line is followed by neither CRLF nor --CRLF")


def find_answer(method, target, use=True):
    """The answer to a request; `use` counts it as used (the next request gets the next one)."""
    path = target.split("?", 1)[0]
    with lock:
        route = routes.get((method, "target", target)) or routes.get((method, "path", path))
        if route is None:
            return {"status": 404}
        answers = route["answers"]
        answer = answers[min(route["used"], len(answers) - 1)]
        if use:
            route["used"] += 1
        return answer


def answer_body(answer, target):
    if "body_b64" in answer:
        return base64.b64decode(answer["body_b64"])
    if "body_file" in answer:
        with open(answer["body_file"], "rb") as f:
            return f.read()
    if "rows_dir" in answer:
        query = target.partition("?")[2]
        ids = dict(p.partition("=")[::2] for p in query.split("&")).get("ids", "")
        rows = []
        for i in filter(None, ids.split(",")):
            try:
                with open("%s/%s.json" % (answer["rows_dir"], i), "rb") as f:
                    rows.append(f.read())
            except OSError:
                pass
        return b'{"rows":[' + b",".join(rows) + b"]}"
    return answer.get("body", "").encode("utf-8")


def wait_released():
    """Waits for the test's "release"; False when the site stops first."""
    while not released.wait(0.05):
        if stop.is_set():
            return False
    return True


def send_answer(sock, answer, target=""):
    """Sends one scripted answer; False when the connection is to be closed."""
    if answer.get("drop"):
        return False
    if answer.get("stall_head") and stop.wait(answer["stall_head"]):
        return False
    if answer.get("hold") and not wait_released():
        return False
    if "raw" in answer or "raw_b64" in answer:
        raw = base64.b64decode(answer["raw_b64"]) if "raw_b64" in answer \
            else answer["raw"].encode("latin-1")
        drip(sock, raw, answer.get("drip"))
        return False

    status = answer.get("status", 200)
    try:
        reason = answer.get("reason", http.HTTPStatus(status).phrase)
    except ValueError:
        reason = "Whatever"
    if "body_parts" in answer:
        return send_parts(sock, status, reason, answer["body_parts"])
    body = answer_body(answer, target)
    close = bool(answer.get("close"))
    head = ["HTTP/1.1 %d %s" % (status, reason)]
    headers = answer.get("headers", [])
    if isinstance(headers, dict):
        headers = list(headers.items())
    head += ["%s: %s" % (name, value) for name, value in headers]
    length = answer.get("length", "auto")
    if answer.get("chunked"):
        head.append("Transfer-Encoding: chunked")
        size = answer.get("chunk_size", 4096)
        encoded = bytearray()
        for i in range(0, len(body), size):
            piece = body[i:i + size]
            encoded += b"%x\r\n" % len(piece) + piece + b"\r\n"
        body = bytes(encoded + b"0\r\n\r\n")
    elif length == "auto":
        head.append("Content-Length: %d" % len(body))
    elif length is None:
        close = True
    else:
        head.append("Content-Length: %d" % length)
    if close:
        head.append("Connection: close")
    sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))

    if "truncate" in answer:
        sock.sendall(body[:answer["truncate"]])
        return False
    stall = answer.get("stall_body")
    if stall:
        sock.sendall(body[:stall["after"]])
        went_on = wait_released() if stall.get("hold") else not stop.wait(stall["seconds"])
        if not went_on:
            return False
        body = body[stall["after"]:]
    return drip(sock, body, answer.get("drip")) and not close


def drip(sock, data, pace):
    """Sends `data` at `pace` ({"bytes", "seconds"}), or at once without one; False when the
    site stopped meanwhile."""
    if not pace:
        sock.sendall(data)
        return True
    for i in range(0, len(data), pace["bytes"]):
        if i and stop.wait(pace["seconds"]):
            return False
        sock.sendall(data[i:i + pace["bytes"]])
    return True


def send_parts(sock, status, reason, parts):
    """Sends an answer whose body is `parts` ([text, count], ...), made as it is sent."""
    parts = [(text.encode("utf-8"), count) for text, count in parts]
    length = sum(len(text) * count for text, count in parts)
    sock.sendall(("HTTP/1.1 %d %s\r\nContent-Length: %d\r\n\r\n" % (status, reason, length))
                 .encode("latin-1"))
    for text, count in parts:
        if not text:
            continue
        per_piece = max(1, (1 << 20) // len(text))
        piece = text * min(per_piece, count)
        while count > 0:
            n = min(per_piece, count)
            sock.sendall(piece if n == per_piece else text * n)
            count -= n
    return True


def serve(sock, number):
    buf = bytearray()
    try:
        while not stop.is_set():
            entry = read_request(sock, buf)
            if entry is None:
                break
            entry["conn"] = number
            with lock:
                requests.append(entry)
            if not send_answer(sock, find_answer(entry["method"], entry["target"]),
                               entry["target"]):
                break
    except (Closed, OSError, ValueError):
        pass
    finally:
        with lock:
            open_sockets.discard(sock)
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()


def accept_loop(server):
    global connection_count
    while not stop.is_set():
        try:
            sock, _ = server.accept()
        except OSError:
            return
        with lock:
            connection_count += 1
            number = connection_count
            open_sockets.add(sock)
        threading.Thread(target=serve, args=(sock, number), daemon=True).start()


def reply(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(128)
    threading.Thread(target=accept_loop, args=(server,), daemon=True).start()
    reply({"port": server.getsockname()[1]})

    for line in sys.stdin:
        if not line.strip():
            continue
        command = json.loads(line)
        op = command.get("op")
        if op == "route":
            answers = command.get("answers")
            if isinstance(answers, dict):
                answers = [answers]
            key = ("target", command["target"]) if "target" in command \
                else ("path", command["path"])
            with lock:
                routes[(command.get("method", "GET"),) + key] = {"answers": answers, "used": 0}
            reply({"ok": True})
        elif op == "requests":
            with lock:
                reply({"requests": list(requests)})
        elif op == "reset":
            with lock:
                routes.clear()
                requests.clear()
            released.clear()
            reply({"ok": True})
        elif op == "release":
            released.set()
            reply({"ok": True})
        elif op == "stop":
            reply({"ok": True})
            break
        else:
            reply({"error": "unknown op %r" % op})

    stop.set()
    server.close()
    with lock:
        for sock in list(open_sockets):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


if __name__ == "__main__":
    main()
