// What the files of the C-style object calls share: type numbers, and making and finding boxes.
#pragma once

#include "platform/cf_objects.h"

namespace cf {

enum TypeNumber : CFTypeID {
  kStringType = 1,
  kNumberType,
  kBooleanType,
  kDataType,
  kDictionaryType,
  kArrayType,
  kURLType,
  kUUIDType,
  kRunLoopSourceType,
  kErrorType,
  kOtherType,
};

// A new box (+1) of the kind that fits the object; the shared boolean boxes for booleans.
CFTypeRef Box(const id& object);
// The box that a Get call hands out for an object held inside owner: the one the object was
// put in with, or a new one, kept by owner from then on.
CFTypeRef BoxHeldBy(CFTypeRef owner, const id& object);
// Records that owner holds the object of value, so that Get calls give that very handle back.
void KeepBoxFor(CFTypeRef owner, CFTypeRef value);

// The object a handle holds, as a class, or null.
template <class T>
Ref<T> Held(CFTypeRef handle) {
  return handle ? As<T>(handle->object) : nullptr;
}

}  // namespace cf
