// Property lists: object trees to and from XML property lists, binary
// "bplist00" property lists and JSON text.
#pragma once

#include <cstddef>

#include "twfoundation/TWObject.h"

enum : int {
    kTWPlistFormatXML = 1,
    kTWPlistFormatBinary = 2,
    kTWPlistFormatJSON = 3,
};

// New TWString (XML, JSON) or TWData (binary); NULL when the binary writer
// meets an object it cannot write. Any format other than 2 and 3 gives XML.
TWObject *TWPlistEncode(const TWObject *object, int format);
// New object tree from a TWString or TWData holding any of the three forms;
// NULL when the input is not recognised or is malformed beyond reading.
TWObject *TWPlistDecode(const TWObject *encoded);
// TWPlistDecode, with a dictionary result's keys sorted (top level only).
TWObject *TWPlistDecodeSorted(const TWObject *encoded);
// New data from the base64 text of a string, white space removed.
TWData *TWPlistStringToData(const TWObject *string);
// New heap text (the caller frees it) without tab, newline, carriage return
// and blank characters; `length` is read and updated.
char *StringStripData(const char *text, size_t *length);
// A canonical text of the tree (dictionary keys in ascending order).
TWString *TWObjectMakeHash(const TWObject *object);
