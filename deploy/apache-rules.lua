-- What html.cgi's sites under Apache httpd answer, whichever module runs the
-- program: apache.conf (mod_cgid) hooks this in as the quick handler, which
-- httpd runs before it decodes, normalises or maps the path, and any other
-- configuration that runs the program at the same URL can hook it in the same
-- way:
--   LuaQuickHandler "${HTML_CGI_DEPLOY}/apache-rules.lua" rules
--
-- - GET and HEAD are the only methods, on every path: any other method gets
--   405 with "Allow: GET, HEAD" before anything runs.
-- - Only two request targets, as the client sent them, are answered with
--   anything but 404: /cgi-bin/html.cgi, which is left to the configuration
--   to run, and /, which redirects there; each with or without a query string.
--   Every other spelling of them (/cgi-bin/html%2ecgi, //cgi-bin/html.cgi,
--   /x/../cgi-bin/html.cgi) and every other path gets 404 here, before httpd
--   looks at the path (it would refuse some with 400 and a line in its error
--   log) or maps it to a file.
-- - A GET or HEAD with a body gets 400, on every path.
-- - / answers 302 with the relative "Location: /cgi-bin/html.cgi" and drops
--   its query string.
-- - Every response carries the headers below.
--
-- These are done here because httpd's own directives cannot: mod_alias and
-- mod_rewrite make every redirect absolute, from the Host header, and httpd's
-- 405 sends an empty Allow header that mod_headers cannot reach.
require "apache2"

local headers = {
  ["X-Content-Type-Options"] = "nosniff",
  ["Referrer-Policy"] = "no-referrer",
  ["Content-Security-Policy"] = "default-src 'none'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'",
}

local method_not_allowed = [[
<!DOCTYPE HTML PUBLIC "-//IETF//DTD HTML 2.0//EN">
<html><head>
<title>405 Method Not Allowed</title>
</head><body>
<h1>Method Not Allowed</h1>
</body></html>
]]

function rules(r)
  -- The error table is the one that every response carries, an error page
  -- or the program's own.
  for name, value in pairs(headers) do
    r.err_headers_out[name] = value
  end

  if r.method ~= "GET" and r.method ~= "HEAD" then
    r.status = 405
    r.err_headers_out["Allow"] = "GET, HEAD"
    r.content_type = "text/html; charset=iso-8859-1"
    r:puts(method_not_allowed)
    return apache2.DONE
  end

  -- A GET or HEAD with a body gets 400, as lighttpd answers it itself: the
  -- program reads no body, and a CGI program that leaves one unread breaks
  -- httpd's pipe to it.
  local length = r.headers_in["Content-Length"]
  if r.headers_in["Transfer-Encoding"] or (length and not length:match("^0*$")) then
    return 400
  end

  -- The path as the client sent it, without the scheme and host of an
  -- absolute target, and without the query string.
  local path = r.unparsed_uri:gsub("^%a[%w+.-]*://[^/?]*", "", 1):match("^[^?]*")
  if path == "/cgi-bin/html.cgi" then
    -- On to httpd's own processing, which maps it to the program.
    return apache2.DECLINED
  end
  if path == "/" then
    r.err_headers_out["Location"] = "/cgi-bin/html.cgi"
    return 302
  end
  return 404
end
