// The product's module globals as a freshly loaded image has them. Every test
// starts from that state (a listener of each test program puts it back before
// each test); a test that loads the image twice calls this between the loads.
#pragma once

namespace testsupport {

// Initialised globals get their built values again, the others zero, as the
// firmware gives every load of the image.
void ReturnToLoadTimeImage();

}  // namespace testsupport
