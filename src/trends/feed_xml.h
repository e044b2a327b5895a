#pragma once
// RSS items of a feed (libxml2; network access and entity substitution off, no DTD loaded).
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovrane::trends {

// One <item>: the text of each direct child element by local name (first occurrence wins).
using FeedItem = std::map<std::string, std::string>;

struct FeedParse {
  std::vector<FeedItem> items;  // every <item> element at any depth, in document order
  std::optional<std::string> error;  // set when the text is not well-formed XML
};

FeedParse parse_feed_items(const std::string& xml_text);

// Every HTML tag replaced by a space, then trimmed.
std::string strip_tags(const std::string& html);

}  // namespace tovrane::trends
