/* C side of the System V program: integer, stack, floating and callback calls both ways. */
long add3(long a, long b, long c) { return a + b * 10 + c * 100; }
long sum8(long a, long b, long c, long d, long e, long f, long g, long h) {
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h;
}
double twice(double x) { return x + x; }
double mix(long a, double x, long b) { return (double)a * x + (double)b; }
double sum9(double a, double b, double c, double d, double e, double f, double g, double h, double i) {
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h + 9 * i;
}
long apply(long (*f)(long, double), long v) { return f(v, 2.5) + 1; }
