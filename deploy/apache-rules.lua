-- What html.cgi's private sites under Apache httpd answer on every path but
-- the program's own: apache.conf and apache-fastcgi.conf hook this in as the
-- quick handler, which httpd runs before it decodes, normalises or maps the
-- path:
--   LuaQuickHandler "${HTML_CGI_DEPLOY}/apache-rules.lua" rules
-- The program's URL, /cgi-bin/html.cgi as the client sent it, is left to
-- apache-program.lua beside this file, which those configurations hook in for
-- that URL as the package's configuration does under Debian's Apache; its
-- methods, bodies and headers hold here on every path.
--
-- - / answers 302 with the relative "Location: /cgi-bin/html.cgi" and drops
--   its query string.
-- - Every other target gets 404 here, /cgi-bin/html%2ecgi,
--   //cgi-bin/html.cgi and /x/../cgi-bin/html.cgi among them, before httpd
--   looks at the path (it would refuse some with 400 and a line in its error
--   log) or maps it to a file.
--
-- httpd's own directives cannot: mod_alias and mod_rewrite make every
-- redirect absolute, from the Host header.
require "apache2"

dofile(debug.getinfo(1, "S").source:match("^@(.*/)") .. "apache-program.lua")

function rules(r)
  -- On every path, the program's too: httpd refuses some methods (TRACE)
  -- itself before the program's own rules would run.
  local refused = html_cgi_refuse(r)
  if refused then
    return refused
  end
  local path = html_cgi_path(r)
  if path == "/cgi-bin/html.cgi" then
    return apache2.DECLINED
  end
  -- html.fcgi's status and ping, with HTML_CGI_STATUS=on
  -- (deploy/run-server), go on to apache-fastcgi.conf, which passes them for
  -- loopback clients alone.
  if os.getenv("HTML_CGI_STATUS") == "on" and (path == "/html-fcgi-status" or path == "/html-fcgi-ping") then
    return apache2.DECLINED
  end
  if path == "/" then
    r.err_headers_out["Location"] = "/cgi-bin/html.cgi"
    return 302
  end
  return 404
end
