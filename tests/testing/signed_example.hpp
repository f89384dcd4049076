#pragma once

namespace rovuduv::testing {

// The canonical text Thalon signs for job 7 with empty package and function names, both flags
// false, no input and an interval of 60 seconds: nine lines, no line feed after the last.
inline constexpr char kJob7CanonicalText[] =
    "{\n"
    "  \"value\": {\n"
    "    \"job_id\": 7,\n"
    "    \"package\": \"\",\n"
    "    \"function\": \"\",\n"
    "    \"verbose\": false,\n"
    "    \"runtime\": false\n"
    "  },\n"
    "  \"interval\": 60000000000\n"
    "}";

// The same envelope in compact form.
inline constexpr char kJob7CompactText[] =
    R"({"value":{"job_id":7,"package":"","function":"","verbose":false,"runtime":false},"interval":60000000000})";

}  // namespace rovuduv::testing
