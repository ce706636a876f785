"""What a browser does with the sign-in address: ask the provider, follow its redirect back to
the program's loopback listener, and read the page it answers.

Usage: browser.py <ca-file> <address>"""
import http.client
import ssl
import sys
import urllib.parse

ca_file, address = sys.argv[1], sys.argv[2]
target = address
for _ in range(5):
    u = urllib.parse.urlsplit(target)
    path = (u.path or "/") + ("?" + u.query if u.query else "")
    if u.scheme == "https":
        conn = http.client.HTTPSConnection(u.hostname, u.port, context=ssl.create_default_context(cafile=ca_file), timeout=30)
    else:
        conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
    conn.request("GET", path)
    res = conn.getresponse()
    body = res.read()
    print(f"browser: {res.status} from {u.scheme}://{u.netloc}{u.path}")
    location = res.getheader("Location")
    if res.status in (301, 302, 303, 307, 308) and location:
        target = urllib.parse.urljoin(target, location)
        continue
    print(body.decode(errors="replace")[:200])
    break
