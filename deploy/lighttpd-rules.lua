-- What html.cgi's private sites under lighttpd answer on every path but the
-- program's own; lighttpd-rules.conf runs it on the request as it was sent,
-- before lighttpd decodes the path or maps it to anything. The program's URL
-- is lighttpd-program.lua's, which lighttpd.conf and lighttpd-fastcgi.conf
-- run there instead, as the package's configuration does under Debian's
-- lighttpd; its methods hold here on every other path too.
--
-- - GET and HEAD are the only methods: any other method gets 405 with
--   "Allow: GET, HEAD" (lighttpd-program.conf adds the header).
-- - / answers 302 with the relative "Location: /cgi-bin/html.cgi" and drops
--   its query string.
-- - With HTML_CGI_STATUS=on, /html-fcgi-status and /html-fcgi-ping go on.
-- - Every other target gets 404, //cgi-bin/html.cgi and
--   /x/../cgi-bin/html.cgi among them; no path is mapped to a file.
local r = lighty.r
local method = r.req_attr["request.method"]
if method ~= "GET" and method ~= "HEAD" then
  return 405
end
local path = r.req_attr["request.uri"]:gsub("^%a[%w+.-]*://[^/?]*", "", 1):match("^[^?]*")
-- html.fcgi's status and ping, with HTML_CGI_STATUS=on (deploy/run-server),
-- go on to lighttpd-fastcgi.conf's handler for them, which only loopback
-- clients have: the others get lighttpd's 404.
if os.getenv("HTML_CGI_STATUS") == "on" and (path == "/html-fcgi-status" or path == "/html-fcgi-ping") then
  return 0
end
if path == "/" then
  r.resp_header["Location"] = "/cgi-bin/html.cgi"
  return 302
end
return 404
