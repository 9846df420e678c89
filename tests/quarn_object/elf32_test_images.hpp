// Images shared by the i686 object tests: the empty image, the call example, and one that makes
// the writer emit all seventeen section headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quarn_object/elf32/object.hpp"

namespace quarn_test::elf32 {

using namespace quarn_native::object;

inline ObjectSymbol make_symbol(std::string name, SymbolBinding binding, SymbolKind kind,
                                SymbolDefinition definition, std::uint32_t size = 0) {
    return ObjectSymbol{std::move(name), definition, size, binding, kind};
}

inline std::vector<std::uint8_t>& section_bytes(ObjectImage& image, ObjectSection section) {
    return std::get<FileBytes>(image.sections.at(section).payload).bytes;
}

// .text = call f (E8 00 00 00 00); "main" defined over it, "f" undefined; one Pc32 at 1, addend -4.
inline ObjectImage call_example() {
    ObjectImage image = ObjectImage::empty();
    section_bytes(image, ObjectSection::Text) = {0xE8, 0x00, 0x00, 0x00, 0x00};
    image.symbols = {
        make_symbol("main", SymbolBinding::Global, SymbolKind::Function, Defined{ObjectSection::Text, 0}, 5),
        make_symbol("f", SymbolBinding::Global, SymbolKind::Function, Undefined{}),
    };
    image.relocations = {{ObjectSection::Text, 1, RelocationKind::Pc32, 1, -4}};
    return image;
}

// Markers of every kind (an arity-0 drop marker naming a defined function) and relocations in
// .text, .rodata and .data: 17 section headers.
inline ObjectImage full_image() {
    ObjectImage image = ObjectImage::empty();
    section_bytes(image, ObjectSection::Text) = {0xE8, 0, 0, 0, 0, 0xC3, 0x90, 0x90, 0xB8, 0, 0, 0, 0, 0xC3};
    section_bytes(image, ObjectSection::Rodata) = {1, 2, 3, 4, 0, 0, 0, 0};
    section_bytes(image, ObjectSection::Data) = {0, 0, 0, 0, 9, 9};
    image.sections.at(ObjectSection::Rodata).alignment = 8;
    image.sections.at(ObjectSection::Bss) = ObjectSectionData{Uninitialized{64}, 16};
    const auto marker = [](std::string name) {
        return make_symbol(std::move(name), SymbolBinding::Local, SymbolKind::Object, Defined{ObjectSection::Text, 0});
    };
    image.symbols = {
        make_symbol("start", SymbolBinding::Global, SymbolKind::Function, Defined{ObjectSection::Text, 0}, 6),
        make_symbol("drop_t", SymbolBinding::Local, SymbolKind::Function, Defined{ObjectSection::Text, 8}, 6),
        make_symbol("table", SymbolBinding::Global, SymbolKind::Object, Defined{ObjectSection::Rodata, 0}, 8),
        make_symbol("counter", SymbolBinding::Local, SymbolKind::Object, Defined{ObjectSection::Bss, 0}, 4),
        make_symbol("", SymbolBinding::Local, SymbolKind::Section, Defined{ObjectSection::Data, 0}),
        make_symbol("ext", SymbolBinding::Global, SymbolKind::Function, Undefined{}),
        marker("__quarn_interrupt:def:error_code:isr"),
        marker("__quarn_entry:multiboot_v1"),
        marker("__quarn_task:def:worker"),
        marker("__quarn_task:use:worker"),
        marker("__quarn_profile:user"),
        marker("__quarn_generic:fn:swap:1:2"),
        marker("__quarn_drop:T:drop_t:0:0"),
    };
    image.relocations = {
        {ObjectSection::Data, 0, RelocationKind::Abs32, 2, 4},
        {ObjectSection::Text, 9, RelocationKind::Abs32, 3, 0},
        {ObjectSection::Text, 1, RelocationKind::Pc32, 5, -4},
        {ObjectSection::Rodata, 4, RelocationKind::Abs32, 0, 0},
    };
    return image;
}

}  // namespace quarn_test::elf32
