/*
 * Builds C++ source text for the fields of a protobuf message, one emitter object per field.
 * EmittersOf takes the fields from FieldsOf, and EmitterFor picks a subclass by the field's shape.
 * The base class assembles the size, write and read lines from the strings that the subclass's
 * HelperName, ReaderName, HelperArguments and ReadArguments return, so these must match the
 * runtime's helpers. Accessors and other longer pieces are templates that Fill expands, mostly
 * with the names VarsOf supplies. An emitter holds nothing but its Field, so its methods can be
 * called in any order.
 */
#include "tools/protoc-gen-reedrpc/emitters.h"

#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

namespace reedrpc::gen {
namespace {

using Vars = std::map<std::string, std::string>;

// The names every template of a field may use.
Vars VarsOf(const Field& f) {
  // A template may leave some of these names unused, but the Printer treats a $name$ missing from
  // the map as an error, so callers add extra ones, such as cls and free_type, before calling
  // Fill.
  return {
      {"m", f.member},          {"get", f.get},         {"set", f.set},
      {"mutable", f.mutable_},  {"element", f.element}, {"type", f.type},
      {"fallback", f.fallback}, {"zero", f.zero},       {"idx", std::to_string(f.variant_index)}};
}

// "// 10 = field 1, LEN": the key as written, read back.
std::string TagComment(const Field& f) {
  // Indexed by the key's low three bits, so the order is that of the wire types 0 to 5 and the key
  // must hold one of them. Key 29 is 3 * 8 + 5: field 3, I32.
  static const char* const kWire[] = {"VARINT", "I64", "LEN", "SGROUP", "EGROUP", "I32"};
  return "// " + std::to_string(f.tag) + " = field " + std::to_string(f.tag >> 3) + ", " +
         kWire[f.tag & 7];
}

// Implicit presence: a plain member holding the default when unset.
class SingularEmitter final : public FieldEmitter {
 public:
  using FieldEmitter::FieldEmitter;
  std::string Member() const override {
    // A zero of "{}" marks a type that is empty once default-constructed, so it needs no
    // initializer. Another zero is written out, since a plain number would otherwise start with an
    // indeterminate value.
    if (f_.zero == "{}") return FieldEmitter::Member();
    return Fill("  $type$ $m$ = $zero$;  // field $number$\n",
                {{"type", f_.type},
                 {"m", f_.member},
                 {"zero", f_.zero},
                 {"number", std::to_string(f_.d->number())}});
  }
  std::string Accessors() const override {
    return Fill(f_.is_string ? "  const ::std::string& $get$() const { return $m$; }\n"
                             : "  $element$ $get$() const { return $m$; }\n",
                VarsOf(f_));
  }
  std::string Reset() const override {
    // Mirrors Member: a zero of "0" gives "a_ = 0;" for member a_, while "{}" gives "a_.clear();",
    // so a type with that zero must have clear().
    return f_.zero == "{}" ? f_.member + ".clear();" : f_.member + " = " + f_.zero + ";";
  }

 private:
  std::string HelperName() const override { return "Singular"; }
  std::string ReadArguments() const override { return ""; }
};

// Explicit presence: std::optional, read as the declared default when unset.
class OptionalEmitter final : public FieldEmitter {
 public:
  using FieldEmitter::FieldEmitter;
  std::string Accessors() const override {
    // The string form returns a view of the stored value or of the fallback without copying, valid
    // only until the member changes. The explicit conversion matters: with a literal as fallback,
    // the ?: would otherwise make a temporary string and leave the view dangling.
    return Fill(f_.is_string ? "  ::std::string_view $get$() const { return $m$ ? "
                               "::std::string_view(*$m$) : $fallback$; }\n"
                             : "  $element$ $get$() const { return $m$.value_or($fallback$); }\n",
                VarsOf(f_));
  }
  std::string Reset() const override { return f_.member + ".reset();"; }

 private:
  std::string HelperName() const override { return "Optional"; }
  std::string ReadArguments() const override { return ""; }
};

// A message or group: a Box, absent or one owned message.
class MessageEmitter final : public FieldEmitter {
 public:
  using FieldEmitter::FieldEmitter;
  std::string Accessors() const override {
    return Fill("  const $element$* $get$() const { return $m$.get(); }\n", VarsOf(f_));
  }
  std::string Reset() const override { return f_.member + ".reset();"; }

 private:
  std::string HelperName() const override { return "Message"; }
};

// Repeated fields (std::vector) and maps (std::map).
class ListEmitter final : public FieldEmitter {
 public:
  using FieldEmitter::FieldEmitter;
  std::string Accessors() const override {
    return Fill("  const $type$& $get$() const { return $m$; }\n", VarsOf(f_));
  }
  std::string Reset() const override { return f_.member + ".clear();"; }

 private:
  bool map() const { return f_.shape == Shape::kMap; }
  std::string HelperName() const override { return map() ? "Map" : "Repeated"; }
  // A map's reader has a name of its own, ReadMapEntry, beside SizeMap and WriteMap; a repeated
  // field uses one name for all three.
  std::string ReaderName() const override { return map() ? "MapEntry" : "Repeated"; }
  std::string HelperArguments() const override {
    return map() ? "<" + f_.key_codec + ", " + f_.codec + ">" : "<" + f_.codec + ">";
  }
  std::string ReadArguments() const override {
    // Only the repeated reader is also handed unknown_, so a class with a repeated field needs
    // that name in scope where it reads.
    return map() ? ", rp_state" : ", rp_state, unknown_";
  }
};

// A member of a oneof: alternative `idx` of the oneof's variant.
class OneofEmitter final : public FieldEmitter {
 public:
  using FieldEmitter::FieldEmitter;
  std::string Member() const override { return ""; }
  // Mutable and Set of a message member are defined with the class's other
  // functions (Definitions): the member may be of a type still incomplete in
  // the class.
  std::string Accessors() const override {
    // The index is tested before std::get, which throws when another alternative is active. A
    // member that is not the active one reads as nullptr or its fallback.
    const char* get = f_.is_message
                          ? "  const $element$* $get$() const { return $m$.index() == $idx$ ? "
                            "::std::get<$idx$>($m$).get() : nullptr; }\n"
                            "  $element$& $mutable$();\n"
                            "  void $set$($element$ rp_v);\n"
                      : f_.is_string ? "  ::std::string_view $get$() const { return $m$.index() "
                                       "== $idx$ ? ::std::string_view(::std::get<$idx$>($m$)) "
                                       ": $fallback$; }\n"
                                     : "  $element$ $get$() const { return $m$.index() == $idx$ "
                                       "? ::std::get<$idx$>($m$) : $fallback$; }\n";
    std::string out = Fill(get, VarsOf(f_));
    if (!f_.is_message) {
      // The emplace destroys whichever member the oneof held before, so setting one clears the
      // others.
      out += Fill("  void $set$($element$ rp_v) { $m$.emplace<$idx$>(::std::move(rp_v)); }\n",
                  VarsOf(f_));
    }
    return out;
  }
  std::string Definitions(const std::string& cls) const override {
    if (!f_.is_message) return "";
    Vars vars = VarsOf(f_);
    vars["cls"] = cls;
    // Mutable keeps the message if it is already the active alternative and otherwise replaces
    // what was there with a new one. Set replaces the content in both cases.
    return Fill(
        "$element$& $cls$::$mutable$() {\n"
        "  if ($m$.index() != $idx$) $m$.emplace<$idx$>();\n"
        "  return ::std::get<$idx$>($m$).Mutable();\n}\n\n"
        "void $cls$::$set$($element$ rp_v) { $m$.emplace<$idx$>(::std::move(rp_v)); }\n\n",
        vars);
  }
  // Alternative 0 is the state with no member set. The variant is shared, so this empties the
  // oneof whichever member is active.
  std::string Reset() const override { return f_.member + ".emplace<0>();"; }

 private:
  std::string HelperName() const override { return "Oneof"; }
  std::string HelperArguments() const override {
    return "<" + f_.codec + ", " + std::to_string(f_.variant_index) + ">";
  }
};

std::unique_ptr<FieldEmitter> EmitterFor(Field f) {
  // There is no default label, so a compiler can warn when a Shape is added without a case here.
  switch (f.shape) {
    case Shape::kSingular:
      return std::make_unique<SingularEmitter>(std::move(f));
    case Shape::kOptional:
      return std::make_unique<OptionalEmitter>(std::move(f));
    case Shape::kMessage:
      return std::make_unique<MessageEmitter>(std::move(f));
    case Shape::kRepeated:
    case Shape::kMap:
      return std::make_unique<ListEmitter>(std::move(f));
    case Shape::kOneof:
      return std::make_unique<OneofEmitter>(std::move(f));
  }
  return nullptr;
}

}  // namespace

std::string Fill(const char* text, const std::map<std::string, std::string>& vars) {
  std::string out;
  {
    // The inner scope destroys the printer before out is returned. Its destructor gives the unused
    // part of the buffer back to the stream; until then the string can be longer than the text
    // printed.
    pb::io::StringOutputStream stream(&out);
    pb::io::Printer printer(&stream, '$');
    printer.Print(vars, text);
  }
  return out;
}

// Serves members whose default construction is already the unset state; SingularEmitter adds an
// initializer where that is not so.
std::string FieldEmitter::Member() const {
  return Fill("  $type$ $m$;  // field $number$\n",
              {{"type", f_.type}, {"m", f_.member}, {"number", std::to_string(f_.d->number())}});
}

std::string FieldEmitter::FreeAccessor(const std::string& cls) const {
  // Tested before is_string and is_message below, because the elements of a list may themselves be
  // strings or messages.
  bool list = f_.shape == Shape::kRepeated || f_.shape == Shape::kMap;
  Vars vars = VarsOf(f_);
  vars["cls"] = cls;
  vars["free_type"] = list            ? "const " + f_.type + "&"
                      : f_.is_string  ? "::std::string_view"
                      : f_.is_message ? "const " + f_.element + "*"
                                      : f_.element;
  // The tests must keep the order used for free_type, or the body would not fit the declared type.
  // A list is returned by reference, so the absent case needs a static object that outlives the
  // call. An int field a of class M with fallback 7 ends in "return rp_m ? rp_m->a() : 7; }".
  const char* body =
      list           ? "static const $type$ rp_empty; return rp_m ? rp_m->$get$() : rp_empty; }\n"
      : f_.is_string ? "return rp_m ? ::std::string_view(rp_m->$get$()) : $fallback$; }\n"
                     : (f_.is_message ? "return rp_m ? rp_m->$get$() : nullptr; }\n"
                                      : "return rp_m ? rp_m->$get$() : $fallback$; }\n");
  return Fill("inline $free_type$ $get$(const $cls$* rp_m) { ", vars) + Fill(body, vars);
}

std::string FieldEmitter::Definitions(const std::string&) const { return ""; }

std::string FieldEmitter::SizeLine() const {
  // The runtime prefix must bring its own "::", as nothing is put between it and the helper's
  // name. With "rt::", codec C, tag 10 and member a_, a repeated field gives "rp_n +=
  // rt::SizeRepeated<C>(10, a_);".
  return "  rp_n += " + f_.runtime + "Size" + HelperName() + HelperArguments() + "(" +
         std::to_string(f_.tag) + ", " + f_.member + ");  " + TagComment(f_) + "\n";
}

std::string FieldEmitter::WriteLines() const {
  std::string out = "  rp_p = " + f_.runtime + "Write" + HelperName() + HelperArguments() +
                    "(rp_p, " + std::to_string(f_.tag) + ", " + f_.member + ");  " +
                    TagComment(f_) + "\n";
  // The generated function returns at once on null, so the next field's lines never get a null
  // rp_p to write through.
  if (f_.may_fail) out += "  if (rp_p == nullptr) return nullptr;\n";
  return out;
}

std::string FieldEmitter::ReadCase() const {
  // The label is the field number alone, while a key also carries the wire type: keys 8 and 10
  // both belong to case 1. Passing rp_key lets the helper tell them apart.
  return "      case " + std::to_string(f_.d->number()) + ":\n        rp_step = " + f_.runtime +
         "Read" + ReaderName() + HelperArguments() + "(rp_in, rp_key, " + f_.member +
         ReadArguments() + ");\n        break;\n";
}

std::vector<std::unique_ptr<FieldEmitter>> EmittersOf(const pb::Descriptor* message,
                                                      const Options& options) {
  std::vector<std::unique_ptr<FieldEmitter>> out;
  // Each Field is moved out of the list into its emitter. Nothing is sorted here, so the order is
  // the one FieldsOf gives.
  for (Field& f : FieldsOf(message, options)) out.push_back(EmitterFor(std::move(f)));
  return out;
}

}  // namespace reedrpc::gen
