#include "shared/description.hpp"

namespace vessik::py {

std::string raw_docstring(std::string_view title, std::string_view first, const Signature& signature,
                          const DocText& text) {
    std::string raw(title);
    raw += '(';
    raw += first;
    for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
        if (i > 0 || !first.empty()) raw += ", ";
        raw += signature.parameters[i];
        if (i >= signature.required) raw += "=False";
    }
    raw += ")\n--\n\n";
    raw += text.summary;

    bool args_started = false;
    for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
        if (text.parameter_docs[i].empty()) continue;
        if (!args_started) raw += "\n\nArgs:";
        args_started = true;
        raw += "\n    ";
        raw += signature.parameters[i];
        raw += ": ";
        raw += text.parameter_docs[i];
        if (i >= signature.required) raw += " (default: False)";
    }
    if (!text.sections.empty()) {
        raw += "\n\n";
        raw += text.sections;
    }
    return raw;
}

}  // namespace vessik::py
