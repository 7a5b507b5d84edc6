/*
 * Implements the object containers: an array, a dictionary keyed by string and a set, which hold
 * shared pointers to their elements. The creators and adders leave nulls out, and the other
 * methods rely on that when they dereference elements unchecked. Equality, hashing and description
 * are recursive, each container asking its elements for theirs. In each class isEqual and hash
 * have to change together, since objects that compare equal must hash alike.
 */
#include <algorithm>
#include <typeinfo>

#include "platform/foundation.h"

namespace {

// Each newline also gets four spaces after it, so a nested description shifts as a block: "a\nb"
// becomes "    a\n    b".
std::string Indent(const std::string& text) {
  std::string out = "    ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

// Folds one more hash into an ordered sequence's.
std::size_t Combine(std::size_t seed, std::size_t hash) {
  // The shifted seed makes order count, so the arrays (a, b) and (b, a) normally hash apart.
  // Overflow just wraps, the type being unsigned.
  return seed ^ (hash + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}

}  // namespace

// Arrays

Ref<NSArray> NSArray::arrayWithObjects(std::vector<id> objects) {
  // std::remove only moves the kept pointers forward, and erase then cuts the leftover tail: {a,
  // null, b} ends as {a, b}.
  objects.erase(std::remove(objects.begin(), objects.end(), nullptr), objects.end());
  return std::make_shared<NSArray>(Made(), std::move(objects));
}

id NSArray::objectAtIndex(NSUInteger index) const {
  return index < objects_.size() ? objects_[index] : nullptr;
}

bool NSArray::containsObject(const NSObject& object) const {
  return std::any_of(objects_.begin(), objects_.end(),
                     [&](const id& item) { return item->isEqual(object); });
}

// An immutable array is its own copy, as an immutable string is.
Ref<NSArray> NSArray::copy() const {
  // The exact type is tested because a mutable subclass must give a snapshot that later changes
  // cannot reach. An object that no shared_ptr owns, such as one on the stack, has an expired weak
  // pointer, and shared_from_this would throw for it.
  if (typeid(*this) == typeid(NSArray) && !weak_from_this().expired()) {
    return std::static_pointer_cast<NSArray>(std::const_pointer_cast<NSObject>(shared_from_this()));
  }
  return std::make_shared<NSArray>(Made(), objects_);
}

std::string NSArray::description() const {
  std::string text = "(";
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    text += i == 0 ? "\n" : ",\n";
    text += Indent(objects_[i]->description());
  }
  return text + (objects_.empty() ? ")" : "\n)");
}

bool NSArray::isEqual(const NSObject& other) const {
  auto* array = dynamic_cast<const NSArray*>(&other);
  if (array == nullptr || array->objects_.size() != objects_.size()) return false;
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    if (!objects_[i]->isEqual(*array->objects_[i])) return false;
  }
  return true;
}

std::size_t NSArray::hash() const {
  std::size_t seed = objects_.size();
  for (const id& object : objects_) seed = Combine(seed, object->hash());
  return seed;
}

void NSMutableArray::addObject(id object) {
  if (object) objects_.push_back(std::move(object));
}

void NSMutableArray::sortUsingComparator(
    const std::function<NSComparisonResult(const id&, const id&)>& compare) {
  // Only NSOrderedAscending counts as before, so elements that compare the same keep their order.
  // The comparator must be consistent, since std::stable_sort has undefined behaviour without a
  // strict weak ordering.
  std::stable_sort(objects_.begin(), objects_.end(),
                   [&](const id& a, const id& b) { return compare(a, b) == NSOrderedAscending; });
}

// Dictionaries

// Made in place: a mutable dictionary and its copy would cost two of everything.
Ref<NSDictionary> NSDictionary::dictionaryWithObject(id object, Ref<NSString> key) {
  auto dictionary = std::make_shared<NSDictionary>();
  if (object && key) {
    Ref<NSString> stored = ::copy(key);  // as setObject does, so that a mutable key cannot move
    // The map is keyed by a view into the stored string, which the entry keeps alive. The view is
    // taken first because stored is empty once moved; the move passes on the pointer and leaves
    // the characters where they are.
    std::string_view text = stored->UTF8String();
    dictionary->entries_.emplace(text, Entry{std::move(stored), std::move(object)});
  }
  return dictionary;
}

id NSDictionary::objectForKey(const NSString& key) const {
  return objectForKey(std::string_view(key.UTF8String()));
}

id NSDictionary::objectForKey(std::string_view key) const {
  auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : found->second.value;
}

std::vector<NSDictionary::Entry> NSDictionary::entries() const {
  std::vector<Entry> out;
  out.reserve(entries_.size());
  for (const auto& [text, entry] : entries_) out.push_back(entry);
  return out;
}

std::vector<Ref<NSString>> NSDictionary::allKeys() const {
  std::vector<Ref<NSString>> out;
  out.reserve(entries_.size());
  for (const auto& [text, entry] : entries_) out.push_back(entry.key);
  return out;
}

Ref<NSDictionary> NSDictionary::copy() const {
  if (typeid(*this) == typeid(NSDictionary) && !weak_from_this().expired()) {
    return std::static_pointer_cast<NSDictionary>(
        std::const_pointer_cast<NSObject>(shared_from_this()));
  }
  auto dictionary = std::make_shared<NSDictionary>();
  // The copied entries share the key strings, so the copied map's text views still point at live
  // characters.
  dictionary->entries_ = entries_;
  return dictionary;
}

std::string NSDictionary::description() const {
  std::string text = "{";
  for (const auto& [key, entry] : entries_) {
    text += "\n" + Indent(std::string(key) + " = " + entry.value->description()) + ";";
  }
  return text + (entries_.empty() ? "}" : "\n}");
}

bool NSDictionary::isEqual(const NSObject& other) const {
  auto* dictionary = dynamic_cast<const NSDictionary*>(&other);
  if (dictionary == nullptr || dictionary->entries_.size() != entries_.size()) return false;
  // Sizes already match and keys are unique, so finding each key of this map in the other proves
  // that the key sets are the same.
  for (const auto& [key, entry] : entries_) {
    auto found = dictionary->entries_.find(key);
    if (found == dictionary->entries_.end() || !entry.value->isEqual(*found->second.value))
      return false;
  }
  return true;
}

std::size_t NSDictionary::hash() const {
  // Entries are kept in key order, so equal dictionaries walk alike.
  std::size_t seed = entries_.size();
  for (const auto& [key, entry] : entries_) {
    seed = Combine(Combine(seed, entry.key->hash()), entry.value->hash());
  }
  return seed;
}

void NSMutableDictionary::setObject(id object, Ref<NSString> key) {
  if (!key) return;
  if (!object) {
    entries_.erase(key->UTF8String());
    return;
  }
  // An entry of that key keeps its key string, whose text is the map's key, and takes the value.
  auto found = entries_.find(key->UTF8String());
  if (found != entries_.end()) {
    // Replacing the whole entry could release the old key string and leave the map's key dangling.
    found->second.value = std::move(object);
    return;
  }
  // Keys are copied, so that a mutable key changed later does not move the entry.
  Ref<NSString> stored = ::copy(key);
  std::string_view text = stored->UTF8String();
  entries_.emplace(text, Entry{std::move(stored), std::move(object)});
}

void NSMutableDictionary::setObject(id object, std::string_view key) {
  setObject(std::move(object), NSString::string(key));
}

void NSMutableDictionary::removeObjectForKey(std::string_view key) {
  auto found = entries_.find(key);
  if (found != entries_.end()) entries_.erase(found);
}

Ref<NSDictionary> NSMutableDictionary::moveToImmutable() {
  auto dictionary = std::make_shared<NSDictionary>();
  // Swapping hands the whole map over without copying an entry and leaves this dictionary empty.
  dictionary->entries_.swap(entries_);
  return dictionary;
}

// Sets

Ref<NSSet> NSSet::setWithObject(id object) {
  auto set = std::make_shared<NSSet>();
  set->add(std::move(object));
  return set;
}

Ref<NSSet> NSSet::setWithArray(const std::vector<id>& objects) {
  auto set = std::make_shared<NSSet>();
  // Of equal objects the first one stays: the numbers 1, 1.0 and 2 make a set of 1 and 2.
  for (const id& object : objects) set->add(object);
  return set;
}

void NSSet::add(id object) {
  if (object && !containsObject(*object)) objects_.push_back(std::move(object));
}

bool NSSet::containsObject(const NSObject& object) const {
  return std::any_of(objects_.begin(), objects_.end(),
                     [&](const id& item) { return item->isEqual(object); });
}

std::string NSSet::description() const {
  std::string text = "{(";
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    text += i == 0 ? "\n" : ",\n";
    text += Indent(objects_[i]->description());
  }
  return text + (objects_.empty() ? ")}" : "\n)}");
}

bool NSSet::isEqual(const NSObject& other) const {
  auto* set = dynamic_cast<const NSSet*>(&other);
  if (set == nullptr || set->objects_.size() != objects_.size()) return false;
  // One direction is enough, as neither set holds duplicates and the sizes match: {a, b} against
  // {a, c} fails at b.
  return std::all_of(objects_.begin(), objects_.end(),
                     [&](const id& item) { return set->containsObject(*item); });
}

std::size_t NSSet::hash() const {
  // Equal sets may hold their objects in another order: a sum does not depend on it.
  std::size_t sum = objects_.size();
  for (const id& object : objects_) sum += object->hash() * 0x9E3779B97F4A7C15ull;
  return sum;
}
