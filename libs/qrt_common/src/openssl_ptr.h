// Ownership of OpenSSL objects: a unique_ptr whose deleter is the object's
// own free function, e.g. OpenSslPtr<X509, X509_free>.
#pragma once

#include <memory>

namespace qrt_common {

template <class T, void (*Free)(T*)>
struct OpenSslFree {
    void operator()(T* p) const { Free(p); }
};

template <class T, void (*Free)(T*)>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<T, Free>>;

}  // namespace qrt_common
