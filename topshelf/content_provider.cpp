/*
 * Turns the memory manager's items into top shelf content and handles the delete action placed on
 * them. A load request passes the authentication check, fetches the memory items and wraps each
 * one as a carousel item that carries its memory identifier in the user info. For a delete, the
 * host hands back the action URL and that user info: the URL picks the action, and the identifier
 * picks the memory to reject once the user has confirmed. Both requests do their work on the
 * calling thread and report through a completion handler.
 */
#include "topshelf/content_provider.h"

#include "platform/foundation_locale.h"
#include "platform/log.h"
#include "platform/store_demo_mode.h"
#include "platform/user_notification.h"

namespace {

// Set on the delete action in CarouselItem and compared in performCustomActionWithURL, so both
// places have to use this one text.
constexpr const char* kDeleteActionURLString = "VantrellDeleteMemoryActionURLString";
// Written into the user info by CarouselItem and read back for the delete; with two different keys
// the delete would find no identifier.
constexpr const char* kMemoryIdentifierKey = "VantrellMemoryIdentifierKey";

// The host finds the principal class by the name the extension's Info.plist gives.
const bool registered = TVTopShelfRegisterContentProviderClass(
    "VantrellTopShelfContentProvider",
    [] { return Ref<TVTopShelfContentProvider>(VantrellTopShelfContentProvider::init()); });

// The texts this file hands to the object library, made once: like the platform's constant
// strings they never change, so nothing that could change is kept.
struct ConstantTexts {
  Ref<NSString> empty = NSString::string("");
  Ref<NSString> memoryIdentifierKey = NSString::string(kMemoryIdentifierKey);
  Ref<NSString> primaryButton = NSString::string("PHOTOS_TOP_SHELF_PRIMARY_BUTTON_TEXT");
  Ref<NSString> deleteButton = NSString::string("PHOTOS_TOP_SHELF_DELETE_BUTTON_TEXT");
  Ref<NSString> confirmTitle = NSString::string("PHOTOS_TOP_SHELF_CONFIRM_DELETE_TITLE");
  Ref<NSString> confirmMessage =
      NSString::string("PHOTOS_TOP_SHELF_CONFIRM_DELETE_SUBTITLE_MESSAGE");
  Ref<NSString> confirmPrimaryButton =
      NSString::string("PHOTOS_TOP_SHELF_CONFIRM_DELETE_PRIMARY_BUTTON_TEXT");
  Ref<NSString> confirmSecondaryButton =
      NSString::string("PHOTOS_TOP_SHELF_CONFIRM_DELETE_SECONDARY_BUTTON_TEXT");
};

// The local static is built on first use, so the strings do not depend on the initialization order
// of globals in other source files.
const ConstantTexts& Texts() {
  static const ConstantTexts texts;
  return texts;
}

// Looked up in the string table at every call.
Ref<NSString> LocalizedString(const Ref<NSString>& key) {
  return localizedStringForKey(NSBundle::mainBundle(), key, Texts().empty, nullptr);
}

Ref<TVTopShelfCarouselItem> CarouselItem(const VantrellTopShelfMemoryItem& memoryItem) {
  Ref<TVTopShelfCarouselItem> item =
      TVTopShelfCarouselItem::initWithIdentifier(memoryItem.memoryIdentifier());
  item->setTitle(memoryItem.title());
  item->setContextTitle(memoryItem.subtitle());
  item->_setUserInfo(NSDictionary::dictionaryWithObject(memoryItem.memoryIdentifier(),
                                                        Texts().memoryIdentifierKey));

  Ref<TVTopShelfAction> playAction = TVTopShelfAction::initWithURL(memoryItem.playActionURL());
  playAction->_setTitle(LocalizedString(Texts().primaryButton));
  item->setPlayAction(playAction);

  // Read for every item: a change of the setting shows on the next item already.
  if (boolForKey(NSUserDefaults::standardUserDefaults(),
                 "VantrellTopShelfDisplayActionShouldBeMoreInfo")) {
    item->setDisplayAction(TVTopShelfAction::initWithURL(memoryItem.displayActionURL()));
  } else {
    // A URL is immutable, so every item may share the one made from the constant text.
    static const Ref<NSURL> deleteURL = NSURL::URLWithString(kDeleteActionURLString);
    // The URL is the same for all items and says only that something is to be deleted; the item's
    // user info says which memory.
    Ref<TVTopShelfCustomAction> deleteAction = TVTopShelfCustomAction::initWithURL(deleteURL);
    deleteAction->_setTitle(LocalizedString(Texts().deleteButton));
    item->setDisplayAction(deleteAction);
  }

  item->_setPhotosAssetIdentifier(memoryItem.keyAssetIdentifier());
  return item;
}

}  // namespace

Ref<VantrellTopShelfContentProvider> VantrellTopShelfContentProvider::init() {
  (void)registered;
  return std::make_shared<VantrellTopShelfContentProvider>(Key{},
                                                           VantrellTopShelfMemoryManager::init());
}

// Store demo mode counts as authenticated without asking the library, so a demo device can show
// content with no cloud photo library.
bool VantrellTopShelfContentProvider::_isAuthenticatedToZephrix() const {
  if (UIApplication::isRunningInStoreDemoMode()) return true;
  return memoryManager_->isCloudPhotoLibraryEnabled();
}

void VantrellTopShelfContentProvider::loadTopShelfContentWithCompletionHandler(
    const ContentCompletionHandler& completionHandler) {
  // Each exit goes through finish once, and an empty handler is tolerated. Capturing by reference
  // holds because the lambda is not kept beyond this call.
  auto finish = [&](Ref<TVTopShelfContent> content) {
    if (completionHandler) completionHandler(std::move(content));
  };
  if (!_isAuthenticatedToZephrix()) return finish(nullptr);

  Ref<NSArray> memoryItems = memoryManager_->fetchMemoryItems();
  // No memories give null, the same answer as no authentication, rather than an empty carousel.
  if (count(memoryItems) == 0) return finish(nullptr);

  Ref<NSMutableArray> carouselItems = NSMutableArray::arrayWithCapacity(memoryItems->count());
  for (NSUInteger index = 0; index < memoryItems->count(); ++index) {
    // The array is untyped; an element that is not a memory item is left out.
    auto memoryItem = As<VantrellTopShelfMemoryItem>(memoryItems->objectAtIndex(index));
    if (memoryItem) carouselItems->addObject(CarouselItem(*memoryItem));
  }
  finish(TVTopShelfCarouselContent::initWithStyle(TVTopShelfCarouselContentStyleActionsPhotos,
                                                  carouselItems));
}

void VantrellTopShelfContentProvider::performCustomActionWithURL(
    const Ref<NSURL>& url, const Ref<NSDictionary>&, const Ref<NSString>& forItemWithIdentifier,
    const Ref<NSDictionary>& itemUserInfo, const ActionCompletionHandler& completionHandler) {
  Ref<TVTopShelfActionResult> result = TVTopShelfActionResult::init();
  // An unknown URL fails before any alert appears: success is false and no content change is set.
  if (!isEqualToString(absoluteString(url), kDeleteActionURLString)) {
    result->setSuccess(false);
    if (completionHandler) completionHandler(result);
    return;
  }

  os_log(OS_LOG_DEFAULT, "Custom action selected, waiting for response...");
  if (_confirmDeleteMemory()) {
    os_log(OS_LOG_DEFAULT, "Custom action response received: User selected default response");
    auto memoryIdentifier = As<NSString>(objectForKey(itemUserInfo, kMemoryIdentifierKey));
    // A null identifier makes this call return at once; the item still leaves the shelf below.
    memoryManager_->deleteMemoryWithIdentifier(memoryIdentifier);
    // The item named by the host goes, whatever the user info said and whatever the library did.
    Ref<TVTopShelfContentUpdate> update = TVTopShelfContentUpdate::init();
    update->setItemIdentifiersToRemove(NSSet::setWithObject(forItemWithIdentifier));
    result->setContentChange(update);
  } else {
    os_log(OS_LOG_DEFAULT, "Custom action response received: User canceled");
  }
  // Success means the action was handled, so a cancel reports true as well; only the content
  // change tells a confirmed delete from a cancel.
  result->setSuccess(true);
  if (completionHandler) completionHandler(result);
}

bool VantrellTopShelfContentProvider::_confirmDeleteMemory() const {
  Ref<NSMutableDictionary> alert = NSMutableDictionary::dictionary();
  alert->setObject(LocalizedString(Texts().confirmTitle), kCFUserNotificationAlertHeaderKey);
  alert->setObject(LocalizedString(Texts().confirmMessage), kCFUserNotificationAlertMessageKey);
  alert->setObject(LocalizedString(Texts().confirmPrimaryButton),
                   kCFUserNotificationDefaultButtonTitleKey);
  alert->setObject(LocalizedString(Texts().confirmSecondaryButton),
                   kCFUserNotificationAlternateButtonTitleKey);

  SInt32 error = 0;
  // The timeout of 0, here and when receiving, sets no time limit: the calling thread waits until
  // the alert is answered or dismissed.
  CFUserNotificationRef notification = CFUserNotificationCreate(
      kCFAllocatorDefault, 0, kCFUserNotificationPlainAlertLevel, &error, alert);
  // With no alert nobody has agreed, so this counts as a cancel.
  if (notification == nullptr) return false;

  // Cancel until the user answers: an alert that gets no answer does not delete.
  CFOptionFlags responseFlags = kCFUserNotificationCancelResponse;
  CFUserNotificationReceiveResponse(notification, 0, &responseFlags);
  // The notification comes from a Create function, so this method owns it and releases it once the
  // response is in.
  CFRelease(notification);
  return responseFlags == kCFUserNotificationDefaultResponse;
}
