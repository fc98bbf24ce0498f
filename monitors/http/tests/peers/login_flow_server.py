#!/usr/bin/env python3
"""A three-page web site with a login, for the HTTP monitor's multi-step
transaction tests. It checks what each request carries and answers 403 when
something is missing, so a step only passes when the monitor sent the form
fields, the cookies and the captured value it should have.

  GET  /login.html           sets the cookie "pre" and serves the login form
                             (hidden field csrf, fields user and pass)
  POST /login                needs cookie pre, csrf, user=alice, pass=s3cret-pw;
                             sets the cookie "session" and links /account
                             with a session id in its query string
  GET  /account?sid=<id>     needs cookie session and the same sid

Listens on 127.0.0.1 on an ephemeral port and prints "PORT <n>". Every
verdict is appended to <log> as "<method> <target> OK" or
"<method> <target> FAIL <reason>". Ends on SIGTERM or when its parent goes.
"""
import http.server
import sys
import urllib.parse

PRE_COOKIE = "pre=pre-c00kie"
SESSION_COOKIE = "session=sess-9f3e"
CSRF = "csrf-tok42"
SID = "A1B2-c3"

LOGIN_PAGE = """<html><body>
<form name="search" action="/search"><input type="text" name="q" value="x"></form>
<form name="login" action="/login" method="POST">
<input type="hidden" name="csrf" value="%s">
<input type="text" name="user" value="">
<input type="password" name="pass" value="">
<input type="submit" name="go" value="Go">
</form>
</body></html>
""" % CSRF

WELCOME_PAGE = """<html><body>
<p>Welcome</p>
<a href="/account?lang=en&sid=%s&x=1">your account</a>
</body></html>
""" % SID


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def verdict(self, problem):
        with open(self.server.verdicts, "a") as log:
            log.write("%s %s %s\n" % (self.command, self.path, "OK" if problem is None else "FAIL " + problem))

    def cookies(self):
        return [c.strip() for c in self.headers.get("Cookie", "").split(";") if c.strip()]

    def answer(self, status, body, cookie=None):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(data)))
        if cookie is not None:
            self.send_header("Set-Cookie", cookie + "; Path=/")
        self.end_headers()
        self.wfile.write(data)

    def refuse(self, problem):
        self.verdict(problem)
        self.answer(403, "<html><body>refused</body></html>\n")

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/login.html":
            self.verdict(None)
            self.answer(200, LOGIN_PAGE, PRE_COOKIE)
        elif url.path == "/account":
            if SESSION_COOKIE not in self.cookies():
                return self.refuse("no session cookie")
            if query.get("sid") != [SID]:
                return self.refuse("sid %r" % query.get("sid"))
            self.verdict(None)
            self.answer(200, "<html><body>account</body></html>\n")
        else:
            self.refuse("unknown page")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        form = urllib.parse.parse_qs(self.rfile.read(length).decode("latin-1"), keep_blank_values=True)
        if self.path != "/login":
            return self.refuse("unknown page")
        if PRE_COOKIE not in self.cookies():
            return self.refuse("no pre cookie")
        expected = {"csrf": [CSRF], "user": ["alice"], "pass": ["s3cret-pw"]}
        for name, value in expected.items():
            if form.get(name) != value:
                return self.refuse("field %s" % name)
        self.verdict(None)
        self.answer(200, WELCOME_PAGE, SESSION_COOKIE)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.verdicts = sys.argv[1]
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
