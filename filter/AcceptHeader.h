// The Accept header of a request, read as HTTP defines it: a list of media
// ranges, each with parameters and an optional weight (q). The filter asks
// it one question: does the client accept this exact media type?
#pragma once

#include <string_view>

// True when a media range of the Accept value names `type` ("text/vnd.wap.wml")
// itself, in any letter case, with a weight above zero. Wildcards
// ("*/*", "text/*") do not count: they say the client takes what comes, not
// that it asked for this type. A weight that is not a number is ignored.
bool AcceptsMediaType(std::string_view accept, std::string_view type);
