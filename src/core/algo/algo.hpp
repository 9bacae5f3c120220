// Pure algorithms of the library: they know nothing of Python objects and
// work on spans of code points. Each has its own header beside this one.
#pragma once
