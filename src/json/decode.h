// The JSON decoder of records whose fields are texts: one syntax pass over the whole body,
// then one pass that fills the fields that the body's top-level object names.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/syntax.h"

namespace json {

// One text field of a record: the key that the record declares for it, and where its value
// goes.
struct TextField {
  std::string_view jsonKey;
  std::string* target;
};

// Decodes `body` into the fields of the record named `recordName`.
// - A syntax error anywhere is returned before any field is touched.
// - A top-level null changes nothing; a top-level value other than an object or null is a
//   type mismatch.
// - A key fills the field whose declared key equals it exactly, failing that the one it equals
//   with case ignored (see equalFoldKey); other keys are skipped with their values.
// - A key that comes again is decoded again: the last string wins; a null leaves the field.
// - A value under a field's key that is not a string or null is a type mismatch: the field
//   stays as it is and decoding goes on; the first mismatch in body order is returned at the
//   end.
// The function is reentrant and keeps nothing between calls. For example:
//   const json::TextField fields[] = {{"traceId", &request.TraceID},
//                                     {"invokedFunctionUrn", &request.URN}};
//   base::Status status = json::decodeRecord(body, "ExtensionRequest", fields);
base::Status decodeRecord(std::string_view body, std::string_view recordName,
                          std::span<const TextField> fields);

}  // namespace json
