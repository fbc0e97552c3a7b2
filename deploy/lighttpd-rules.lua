-- What html.cgi's sites under lighttpd answer, whichever module runs the
-- program; lighttpd-rules.conf runs it on the request as it was sent, before
-- lighttpd decodes the path or maps it to anything.
--
-- - GET and HEAD are the only methods, on every path: any other method gets
--   405 with "Allow: GET, HEAD" before anything runs. (lighttpd itself answers
--   501 to a method it does not know.)
-- - Only two request targets, as the client sent them, are answered with
--   anything but 404: /cgi-bin/html.cgi, which is left to the configuration
--   to run, and /, which redirects there; each with or without a query string.
--   Every other spelling of them (/cgi-bin/html%2ecgi, //cgi-bin/html.cgi,
--   /x/../cgi-bin/html.cgi) and every other path gets 404 here; no path is
--   mapped to a file.
-- - / answers 302 with the relative "Location: /cgi-bin/html.cgi" and drops
--   its query string.
--
-- lighttpd's own conditions see the decoded path, in which
-- /cgi-bin/html%2ecgi is /cgi-bin/html.cgi, and its regular expressions fail
-- on a target that is not UTF-8; plain string comparison here does neither.
local r = lighty.r
local method = r.req_attr["request.method"]
if method ~= "GET" and method ~= "HEAD" then
  -- lighttpd-rules.conf adds the Allow header: lighttpd drops the headers
  -- set here from an error response.
  return 405
end

-- The path as the client sent it, without the scheme and host of an absolute
-- target, and without the query string.
local path = r.req_attr["request.uri"]:gsub("^%a[%w+.-]*://[^/?]*", "", 1):match("^[^?]*")
if path == "/cgi-bin/html.cgi" then
  return 0
end
if path == "/" then
  r.resp_header["Location"] = "/cgi-bin/html.cgi"
  return 302
end
return 404
