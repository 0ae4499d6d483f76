// The sub-domain ids of a stored text, read without building its tree.
//
// The listing needs only the ids of the root's child elements, but a tree costs an allocation
// per element, attribute and text. A text in the compact form that this cache prints is read
// instead by one forward pass: the root "SLCInfo" with nothing around it; "node" children with a
// double-quoted "id" as their only attribute; inside them "key" elements of the same shape
// holding plain text, one CDATA section or nothing; no white space between tags; entities
// limited to the five named ones (and, in key text, well-formed numeric references).
//
// Anything else is declined: a declaration, byte-order mark, comment, other tag or attribute,
// white space between tags, element children of keys, an unknown entity, a zero byte, trailing
// content. A declined text goes to the parser, so the fast path only has to be right about
// what it accepts: for those texts the parser succeeds and finds exactly these ids.
#ifndef QEM_CACHE_DOCUMENT_COMPACT_IDS_H_
#define QEM_CACHE_DOCUMENT_COMPACT_IDS_H_

#include <set>
#include <string>
#include <string_view>

// Adds the ids of the root's child elements to `ids` and answers true when `text` is in the
// compact form; answers false and adds nothing otherwise.
bool SLCacheReadCompactIds(const std::string& text, std::set<std::string>* ids);

// Whether `text` is in the compact form with every sub-domain id, and every key id within its
// sub-domain, occurring once. On such a text, changes made in place on its parsed tree and the
// same changes replayed by the merge onto a fresh parse give the same tree, as long as no parent
// receives more than one new child (the merge appends in id order, the tree in call order).
// `readsBack` (optional) receives whether every byte is printable ASCII or part of a well-formed
// UTF-8 sequence: a tree printed to such a text reads back from it as it is.
bool SLCacheIsPlainCompact(std::string_view text, bool* readsBack = nullptr);

#endif  // QEM_CACHE_DOCUMENT_COMPACT_IDS_H_
