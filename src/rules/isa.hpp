// The hot code (bit tricks, move generation, evaluation, search) is compiled once
// per instruction set and chosen at run time. Every inline function of that code
// lives in an inline namespace named after the instruction set of the translation
// unit that compiles it, so the copies built for different targets never merge at
// link time. A unit that includes the hot headers without choosing a target gets
// the portable build.
#pragma once

#ifndef FLIPCORE_ISA
#define FLIPCORE_ISA isa_portable
#endif

#define FLIPCORE_ISA_BEGIN inline namespace FLIPCORE_ISA {
#define FLIPCORE_ISA_END }
