// The one-row product entry points of a kernel build, over its own products<NX>(M, K, W, x, y,
// bias, act, alpha) template (NX vectors through one pass over the weights). Included inside
// the build's namespace, after that template: every build defines them alike.

void matvec(int64_t M, int64_t K, const float* W, const float* x, float* y, const float* bias,
            Act act, float alpha) {
  products<1>(M, K, W, &x, &y, bias, act, alpha);
}

void matvecHalf(int64_t M, int64_t K, const uint16_t* W, const float* x, float* y,
                const float* bias, Act act, float alpha) {
  products<1>(M, K, W, &x, &y, bias, act, alpha);
}

void matvec2(int64_t M, int64_t K, const float* W, const float* x0, const float* x1, float* y0,
             float* y1, const float* bias, Act act, float alpha) {
  const float* x[2] = {x0, x1};
  float* y[2] = {y0, y1};
  products<2>(M, K, W, x, y, bias, act, alpha);
}

void matvecHalf2(int64_t M, int64_t K, const uint16_t* W, const float* x0, const float* x1,
                 float* y0, float* y1, const float* bias, Act act, float alpha) {
  const float* x[2] = {x0, x1};
  float* y[2] = {y0, y1};
  products<2>(M, K, W, x, y, bias, act, alpha);
}
