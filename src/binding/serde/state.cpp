/*
 * Fills the serialization module state: a new decode scratch, the interned attribute names the
 * object walk looks up, a cached int zero, and the table that maps interned format names to
 * formats; init throws PythonError when zero cannot be created.
 */
#include "binding/serde/state.hpp"

#include "binding/serde/decode_scratch.hpp"
#include "binding/toolkit/state.hpp"

namespace quelm_binding {

// Defaulted here, where DecodeScratch is a complete type, as the unique_ptr member's destructor
// requires.
SerdeState::SerdeState() = default;
SerdeState::~SerdeState() = default;

void SerdeState::init() {
    decode_scratch = std::make_unique<DecodeScratch>();
    str_isoformat = intern("isoformat");
    str_to_dict = intern("to_dict");
    str_model_dump = intern("model_dump");
    str_dict = intern("dict");
    str___dict__ = intern("__dict__");
    str_lower = intern("lower");
    str_value = intern("value");
    zero = PyLong_FromLong(0);
    if (!zero) throw PythonError{};
    using quelm_serde::SerdeFormat;
    format_names = {{{intern("json"), SerdeFormat::Json},
                     {intern("msgpack"), SerdeFormat::MsgPack},
                     {intern("cbor"), SerdeFormat::Cbor},
                     {intern("protobuf"), SerdeFormat::Protobuf}}};
}

}  // namespace quelm_binding
