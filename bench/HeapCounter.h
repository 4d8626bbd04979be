#pragma once
// The heap in use by a benchmark program and its peak (HeapFigures.h):
// replaces the global operator new and delete of the program (include it
// in one source of one benchmark program only).

#include "HeapFigures.h"

#include <cstddef>
#include <new>

void* operator new(std::size_t size) { return ZorvanBench::CountedAlloc(size, 0); }
void* operator new[](std::size_t size) { return ZorvanBench::CountedAlloc(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return ZorvanBench::CountedAlloc(size, std::size_t(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return ZorvanBench::CountedAlloc(size, std::size_t(a)); }
void operator delete(void* p) noexcept { ZorvanBench::CountedFree(p); }
void operator delete[](void* p) noexcept { ZorvanBench::CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { ZorvanBench::CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { ZorvanBench::CountedFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { ZorvanBench::CountedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { ZorvanBench::CountedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { ZorvanBench::CountedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { ZorvanBench::CountedFree(p); }
