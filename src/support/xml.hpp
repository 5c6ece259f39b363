#pragma once

// Setting up expat the way every reader of ours wants it.

// Debian's expat is built with DTD support; its header declares the entity limits only then.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include <memory>
#include <string_view>

namespace tirko::xml {

struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using Parser = std::unique_ptr<XML_ParserStruct, ParserFree>;

// A parser of text that is UTF-8 whatever its declaration says, with namespace processing off; no
// external entity is ever loaded (no handler for them is installed). Handlers receive the parser
// itself as their first argument, so that any of them can stop it; owner<T>() gives back `owner`.
// Null when expat is out of memory.
Parser createParser(void* owner);

// The same for documents that never declare anything: an entity declaration (how a short reply
// swells into gigabytes of text) or an attribute-list declaration (whose default value is copied
// into every element that leaves the attribute out) ends the parse like any other error.
Parser createParserRefusingDeclarations(void* owner);

// The object given at creation, from a handler's first argument.
template <typename T>
T& owner(void* handlerArgument) {
    return *static_cast<T*>(XML_GetUserData(static_cast<XML_Parser>(handlerArgument)));
}

// Feeds the whole text, in pieces so that any length fits expat's int. False once the parse fails
// or is stopped; what the handlers saw before that stays theirs.
bool feed(XML_Parser parser, std::string_view text);

// The value of attribute `name` in an element's attribute list, or null.
const XML_Char* attribute(const XML_Char** attributes, std::string_view name);

}  // namespace tirko::xml
