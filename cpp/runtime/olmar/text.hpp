// Text for messages: comma-grouped integers, Python-repr floats, and print() through builtins.
#pragma once
#include <Python.h>

#include <cstdint>
#include <string>

namespace olmar {

std::string grouped(int64_t value);           // 1234567 -> "1,234,567"
std::string grouped_unsigned(uint64_t value);
std::string float_repr(double value);         // as Python's repr(float)
void print(const std::string& text);          // builtins.print(text); throws PythonError

}  // namespace olmar
