/*
 * Turns the XML text of a feed into one map per item element and offers a helper that strips
 * markup from text. parse_feed_items parses with libxml2, collect walks the tree recursively, and
 * node_text copies each child's text into a std::string, so no libxml2 memory outlives the call.
 */
#include "trends/feed_xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>

#include "shared/text_util.h"

namespace tovrane::trends {

namespace {

std::string node_text(xmlNode* n) {
  xmlChar* c = xmlNodeGetContent(n);
  std::string s = c ? reinterpret_cast<const char*>(c) : "";
  // xmlNodeGetContent returns a newly allocated copy that the caller has to free.
  if (c) xmlFree(c);
  return s;
}

void collect(xmlNode* node, std::vector<FeedItem>& out) {
  for (xmlNode* n = node; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (xmlStrcmp(n->name, BAD_CAST "item") == 0) {
      FeedItem item;
      for (xmlNode* c = n->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        std::string name = reinterpret_cast<const char*>(c->name);
        // The name carries no namespace prefix, so title and media:title share one key and the
        // earlier one is kept.
        if (!item.count(name)) item[name] = node_text(c);
      }
      out.push_back(std::move(item));
    }
    collect(n->children, out);
  }
}

}  // namespace

FeedParse parse_feed_items(const std::string& xml_text) {
  FeedParse out;
  // xmlReadMemory takes the length as an int, so a larger size has to be rejected before the cast.
  if (xml_text.size() > static_cast<size_t>(INT_MAX)) {
    out.error = "feed too large";
    return out;
  }
  // No XML_PARSE_NOENT (entities stay unexpanded), no DTD loading, no network.
  xmlDoc* doc = xmlReadMemory(xml_text.data(), static_cast<int>(xml_text.size()), "feed.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
  if (!doc) {
    const xmlError* e = xmlGetLastError();
    std::string msg = e && e->message ? shared::text::trim(e->message) : "not well-formed XML";
    out.error = msg.empty() ? "not well-formed XML" : msg;
    return out;
  }
  collect(xmlDocGetRootElement(doc), out.items);
  xmlFreeDoc(doc);
  return out;
}

std::string strip_tags(const std::string& html) {
  std::string out;
  out.reserve(html.size());
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') {
      in_tag = true;
      // The space keeps words apart: "a<br>b" becomes "a b".
      out += ' ';
    } else if (c == '>' && in_tag) {
      in_tag = false;
    } else if (!in_tag) {
      out += c;
    }
  }
  return shared::text::trim(out);
}

}  // namespace tovrane::trends
