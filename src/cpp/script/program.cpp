#include "script/program.hpp"

#include "ast.hpp"
#include "parser.hpp"

namespace kestrun::script {

Program Program::compile(std::string_view text, const Resolver& resolve, const EnumTable* enums, const Limits& limits) {
    Program program;
    program.body_ = parse(text, resolve, enums, limits);
    program.text_.assign(text);
    return program;
}

Program::Program(Program&&) noexcept = default;
Program& Program::operator=(Program&&) noexcept = default;
Program::~Program() = default;

Value Program::run() const { return body_->eval(); }

void Program::execute() const { body_->exec(); }

bool Program::run_condition() const {
    if (const Value* in_place = body_->peek()) {
        return truth(*in_place);
    }
    return truth(body_->eval());
}

}  // namespace kestrun::script
