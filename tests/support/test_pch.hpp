// Precompiled header of the test suites: the library's, and the test
// framework that every suite includes.
#pragma once
#include "pch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
