// What a test makes, let go of on every way out of it, also when an ASSERT_*
// returns early: otherwise LeakSanitizer's report at the program's end (or a
// callback into a test's freed locals) buries the failure that came first.
//     Held<MVVideoX11Capture, MVVideoX11CaptureDestroy> capture(MVVideoX11CaptureCreate(nullptr));
//     ASSERT_NE(capture, nullptr);
//     AtScopeEnd unset([&] { MVConnectionControllerSetInputCapture(controller, nullptr); });
// Declare it where the object is made, so that what depends on it (declared
// later) ends first; reset() or Now() ends it early where the test did.
#pragma once

#include <functional>
#include <memory>
#include <utility>

// A record made by ...Create, ...With... or ...Copy, ended by `End` (its
// ...Destroy or ...Release).
template <auto End> struct EndWith {
    template <typename T> void operator()(T *object) const { End(object); }
};
template <typename T, auto End> using Held = std::unique_ptr<T, EndWith<End>>;

// Runs the work when the scope ends, or at Now() (once): undoes a setting
// that points at the test's locals, removes a temporary file.
class AtScopeEnd {
  public:
    explicit AtScopeEnd(std::function<void()> work) : work_(std::move(work)) {}
    ~AtScopeEnd() { Now(); }
    AtScopeEnd(const AtScopeEnd &) = delete;
    AtScopeEnd &operator=(const AtScopeEnd &) = delete;
    void Now()
    {
        if (std::function<void()> work = std::exchange(work_, nullptr)) work();
    }

  private:
    std::function<void()> work_;
};
