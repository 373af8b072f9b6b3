<% if a<b then %>x<% x = "%>" %><% ' say "hi %>y<% REM say "hi %>
<% /* "x */ %><% // "q
%>