// gdi_fixture.h: a fresh window and drawing service per test.
#pragma once
#include <gtest/gtest.h>

#include <cstring>

#include "platform/gdi/gdi.h"

struct GdiTest : ::testing::Test {
    void SetUp() override {
        gdi_reset();
        user_reset();
    }
    void TearDown() override {
        gdi_reset();
        user_reset();
    }
    // A plain top-level window with a white background, already painted once.
    HWND window(int width, int height, HBRUSH background = static_cast<HBRUSH>(COLOR_WINDOW + 1)) {
        WNDCLASS wc{};
        if (!GetClassInfo(0, "Plain", &wc)) {
            wc.lpfnWndProc = DefWindowProc;
            wc.hbrBackground = background;
            wc.lpszClassName = "Plain";
            RegisterClass(&wc);
        }
        HWND w = CreateWindow("Plain", "", WS_VISIBLE, 0, 0, width, height, 0, 0, 0, nullptr);
        UpdateWindow(w);
        return w;
    }
    HFONT test_font(int height, const char* face = "Test", int weight = FW_NORMAL, int width = 0) {
        return CreateFont(height, width, 0, 0, weight, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, face);
    }
};
