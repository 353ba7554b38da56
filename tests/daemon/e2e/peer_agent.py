#!/usr/bin/python3
"""A story's HTTP requests at the network's far end, made by one long-lived process: a request
through `scripts/run peer curl` costs a shell, `ip netns exec` and curl (over 0.1 s of processor
each), and the stories poll. Reads one JSON request per line on standard input:

    {"method": "GET", "url": "http://...", "body": "...", "headers": ["K: V", ...],
     "follow": false, "timeout": 10}

and answers each with one JSON line on standard output, as curl would have found it:

    {"status": 200, "reason": "OK", "headers": {"content-type": "..."}, "body": "..."}

status 0 (and no headers) when nothing answered in time, with "error" starting "connect:" when
no connection was made. With "follow", redirects are followed
as curl -L follows them (303, and 301/302 after a POST, go on as GET; 307/308 keep the method).
Ends at the end of its input.
"""
import http.client
import json
import sys
import urllib.parse

MAX_REDIRECTS = 10


def one(request):
    method = request["method"]
    url = request["url"]
    body = request.get("body")
    headers = {"Accept": "*/*"}
    for line in request.get("headers") or []:
        name, _, value = line.partition(":")
        headers[name.strip()] = value.strip()
    timeout = float(request.get("timeout", 10))
    for _ in range(MAX_REDIRECTS + 1):
        parts = urllib.parse.urlsplit(url)
        target = (parts.path or "/") + ("?" + parts.query if parts.query else "")
        connection = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=timeout)
        try:
            connection.connect()
        except OSError as e:
            # Told apart: such a request never reached the server.
            connection.close()
            return {"status": 0, "reason": "", "headers": {}, "body": "", "error": "connect: %s" % e}
        try:
            connection.request(method, target, body=None if body is None else body.encode("utf-8"),
                               headers=headers)
            response = connection.getresponse()
            data = response.read()
        except (OSError, http.client.HTTPException):
            return {"status": 0, "reason": "", "headers": {}, "body": ""}
        finally:
            connection.close()
        location = response.getheader("Location")
        if request.get("follow") and response.status in (301, 302, 303, 307, 308) and location:
            url = urllib.parse.urljoin(url, location)
            if response.status == 303 or (response.status in (301, 302) and method == "POST"):
                method, body = "GET", None
            continue
        return {"status": response.status, "reason": response.reason,
                "headers": {k.lower(): v for k, v in response.getheaders()},
                "body": data.decode("utf-8", "replace")}
    return {"status": 0, "reason": "", "headers": {}, "body": ""}


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            answer = one(json.loads(line))
        except (ValueError, KeyError, TypeError) as e:
            answer = {"status": 0, "reason": "", "headers": {}, "body": "", "error": str(e)}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
