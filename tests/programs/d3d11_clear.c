/* vorna-d3d11-clear.exe: a Windows program that draws through Direct3D 11 as most Windows games
 * do, for the DXVK case (scripts/dxvk-test.sh builds it with mingw-w64 and runs it under Wine).
 * A 320x240 window, its back buffer cleared to one known colour each frame and presented, for
 * the seconds given (3 without an argument). Prints "ready" once the first frame is presented.
 * Built only by that script: the default build has no Windows compiler. */
#define COBJMACROS
#define WIN32_LEAN_AND_MEAN
#include <d3d11.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, w, l);
}

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    WNDCLASSA windowClass = {0};
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = GetModuleHandleA(NULL);
    windowClass.lpszClassName = "vorna-d3d11-clear";
    RegisterClassA(&windowClass);
    RECT area = {0, 0, 320, 240};
    AdjustWindowRect(&area, WS_OVERLAPPEDWINDOW, FALSE);
    HWND window =
        CreateWindowA("vorna-d3d11-clear", "vorna-d3d11-clear", WS_OVERLAPPEDWINDOW, 0, 0, area.right - area.left,
                      area.bottom - area.top, NULL, NULL, windowClass.hInstance, NULL);
    ShowWindow(window, SW_SHOW);

    DXGI_SWAP_CHAIN_DESC chain = {0};
    chain.BufferDesc.Width = 320;
    chain.BufferDesc.Height = 240;
    chain.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    chain.SampleDesc.Count = 1;
    chain.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    chain.BufferCount = 2;
    chain.OutputWindow = window;
    chain.Windowed = TRUE;
    chain.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
    IDXGISwapChain *swapChain = NULL;
    ID3D11Device *device = NULL;
    ID3D11DeviceContext *context = NULL;
    HRESULT made = D3D11CreateDeviceAndSwapChain(NULL, D3D_DRIVER_TYPE_HARDWARE, NULL, 0, NULL, 0, D3D11_SDK_VERSION,
                                                 &chain, &swapChain, &device, NULL, &context);
    if (FAILED(made)) {
        fprintf(stderr, "vorna-d3d11-clear: D3D11CreateDeviceAndSwapChain failed: 0x%08lx\n", (unsigned long)made);
        return 1;
    }
    ID3D11Texture2D *backBuffer = NULL;
    ID3D11RenderTargetView *target = NULL;
    IDXGISwapChain_GetBuffer(swapChain, 0, &IID_ID3D11Texture2D, (void **)&backBuffer);
    ID3D11Device_CreateRenderTargetView(device, (ID3D11Resource *)backBuffer, NULL, &target);

    /* (51, 102, 204): the colour the case looks for in the file. */
    const float colour[4] = {0.2f, 0.4f, 0.8f, 1.0f};
    const DWORD start = GetTickCount();
    unsigned frames = 0;
    for (;;) {
        MSG message;
        while (PeekMessageA(&message, NULL, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) return 0;
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        ID3D11DeviceContext_OMSetRenderTargets(context, 1, &target, NULL);
        ID3D11DeviceContext_ClearRenderTargetView(context, target, colour);
        IDXGISwapChain_Present(swapChain, 1, 0);
        if (++frames == 1) {
            printf("vorna-d3d11-clear: ready\n");
            fflush(stdout);
        }
        if ((GetTickCount() - start) / 1000.0 >= seconds) break;
    }
    printf("vorna-d3d11-clear: %u frames in %.1f s, time is up\n", frames, (GetTickCount() - start) / 1000.0);
    fflush(stdout);
    return 0;
}
