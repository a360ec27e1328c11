#pragma once

#include <string_view>

#include "ast.hpp"
#include "script/program.hpp"

namespace kestrun::script {

// Recursive descent over the grammar, lowest precedence first:
//   script     := [statement] (';' [statement])*          at least one statement
//   statement  := name (':=' | '=' | '+=' | '-=' | '*=' | '/=') ternary | ternary
//   ternary    := logical ['?' statement ':' ternary]
//   logical    := comparison (('&&' | '||') comparison)*  one level, left to right
//   comparison := bit_or (('==' | '!=' | '<' | '>' | '<=' | '>=') bit_or)*
//   bit_or     := bit_and (('|' | '^') bit_and)*
//   bit_and    := concat ('&' concat)*
//   concat     := sum ('..' sum)*
//   sum        := product (('+' | '-') product)*
//   product    := unary (('*' | '/') unary)*
//   unary      := ('-' | '!' | '~') unary | primary
//   primary    := number | 'string' | true | false | name | '(' statement ')'
ExpressionPtr parse(std::string_view text, const Resolver& resolve, const EnumTable* enums, const Limits& limits);

}  // namespace kestrun::script
