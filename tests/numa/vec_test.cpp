/*
 * Exercises the vector and matrix containers: sizing, copying, converting import and export,
 * reductions, arithmetic and the exceptions for bad ranges. Each case builds its own containers
 * and changes them step by step, so later expected values depend on the earlier calls.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <type_traits>

#include "numa/NumaFwd.hpp"  // first: the full headers must agree with it
#include "numa/Mat.hpp"
#include "numa/Vec.hpp"

using namespace Numa;

// Checked at compile time: the short names must stay aliases of exactly these template types.
static_assert(std::is_same_v<VecCplx32, Vec<std::complex<float>>> && std::is_same_v<MatReal64, Mat<double>>);

TEST(NumaVec, ResizeKeepsLeadingElementsAndZeroFillsGrowth)
{
    VecReal64 v;
    v.Ramp(5, 1.0, 1.0);  // 1 2 3 4 5
    v.Resize(3);
    ASSERT_EQ(v.GetSize(), 3u);
    EXPECT_EQ(v[2], 3.0);
    // Growing again after the shrink must not bring back the old 4 and 5.
    v.Resize(6);
    EXPECT_EQ(v[2], 3.0);
    EXPECT_EQ(v[3], 0.0);
    EXPECT_EQ(v[5], 0.0);
    v.Release();
    EXPECT_TRUE(v.IsEmpty());
    EXPECT_EQ(v.GetPtr(), nullptr);
}

TEST(NumaVec, CopiesAreDeepAndStorageIsAligned)
{
    VecCplx32 a(3, Cplx32(1, 2));
    VecCplx32 b(a);
    b[0] = Cplx32(9, 9);
    EXPECT_EQ(a[0], Cplx32(1, 2));
    // Tested on the copy, so copy construction has to align its storage too.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.GetPtr()) % 64, 0u);
}

TEST(NumaVec, ImportExportConvertAndInterleave)
{
    const double inter[] = {1, 2, 3, 4, 5, 6};
    VecCplx64 c;
    c.Import(inter, 3);  // 3 complex values from 6 doubles, real part first
    ASSERT_EQ(c.GetSize(), 3u);
    EXPECT_EQ(c[1], Cplx64(3, 4));
    float back[6] = {};
    // The count is in complex values, so back needs room for six floats.
    c.Export(back, 3);
    EXPECT_EQ(back[5], 6.0f);

    const float f[] = {0.5f, -1.25f};
    VecReal64 d;
    d.Import(f, 2);
    EXPECT_EQ(d[1], -1.25);
    EXPECT_THROW(d.Export(back, 3), NumaException);
}

TEST(NumaVec, ReductionsAndExtremesWithIndex)
{
    VecReal32 v {3, -2, 7, 7, 1};
    std::size_t i = 99;
    EXPECT_EQ(v.Max(&i), 7.0f);
    EXPECT_EQ(i, 2u);  // the first occurrence
    EXPECT_EQ(v.Min(&i), -2.0f);
    EXPECT_EQ(i, 1u);
    EXPECT_FLOAT_EQ(v.Sum(), 16.0f);
    EXPECT_FLOAT_EQ(v.Mean(), 3.2f);
    // An empty vector has no largest element to return.
    EXPECT_THROW(VecReal32().Max(), NumaException);
}

TEST(NumaVec, ElementWiseArithmeticChecksSizes)
{
    VecReal64 a {1, 2, 3}, b {10, 20, 30};
    a += b;
    EXPECT_EQ(a[2], 33.0);
    a.Mul(2.0);
    EXPECT_EQ(a[0], 22.0);
    VecReal64 c = a - b;
    EXPECT_EQ(c[1], 24.0);
    VecReal64 shortOne {1};
    EXPECT_THROW(a.Add(shortOne), NumaException);
    // A scalar taken from the vector itself: every element gets the same operand.
    VecReal64 d {4, 5, 6, 7};
    // d[1] itself becomes 0 during the loop. If the operand were read again through a reference,
    // the last two elements would stay 6 and 7.
    d -= d[1];
    EXPECT_EQ(d, (VecReal64 {-1, 0, 1, 2}));
    d.Div(d[3]);
    EXPECT_EQ(d, (VecReal64 {-0.5, 0, 0.5, 1}));
}

TEST(NumaVec, TruncateAndSetAndComplexParts)
{
    VecReal64 v;
    v.Ramp(10, 0.0, 0.5);
    // Start 4, count 3: this keeps 2.0, 2.5 and 3.0. The next call asks for elements 2 to 6 of
    // those three and must throw.
    v.Truncate(4, 3);
    ASSERT_EQ(v.GetSize(), 3u);
    EXPECT_EQ(v[0], 2.0);
    EXPECT_THROW(v.Truncate(2, 5), NumaException);
    VecCplx64 c(2, Cplx64(1, -3));
    EXPECT_EQ(c.GetImag()[1], -3.0);
    EXPECT_EQ(c.GetReal()[0], 1.0);
    v.Set(7.0, 4);
    EXPECT_EQ(v.GetSize(), 4u);
    EXPECT_EQ(v[3], 7.0);
}

TEST(NumaMat, ExportThenImportReproducesAndResizeKeepsBlock)
{
    MatReal32 m(2, 3);
    for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t c = 0; c < 3; ++c)
            m(r, c) = static_cast<float>(10 * r + c);
    float buf[6];
    m.Export(buf, m.GetSize());
    EXPECT_EQ(buf[3], 10.0f);  // row by row
    MatReal32 n;
    n.Import(buf, 2, 3);
    EXPECT_EQ(n, m);

    // Elements keep their row and column. Reusing the flat buffer 0 1 2 10 11 12 unchanged would
    // put 10 at (1, 1).
    m.Resize(3, 2);
    EXPECT_EQ(m(1, 1), 11.0f);
    EXPECT_EQ(m(2, 1), 0.0f);
    VecReal64 row {7, 8};
    m.Import(2, row);
    EXPECT_EQ(m[2][1], 8.0f);
    EXPECT_THROW(m.Import(3, row), NumaException);
    VecReal64 tooLong {1, 2, 3};
    EXPECT_THROW(m.Import(0, tooLong), NumaException);

    std::ostringstream os;
    m.Dump(os);
    // Row 0 still reads 0 and 1, which shows that the rejected import wrote nothing into it.
    EXPECT_EQ(os.str(), "0\t1\n10\t11\n7\t8\n");
}

TEST(NumaException, CarriesCodeTextAndPlace)
{
    try {
        VecReal64 v(2);
        v.At(5);
        // Reached only when At returns normally; without it a missing exception would let the case
        // pass.
        FAIL();
    } catch (const NumaException& e) {
        EXPECT_EQ(e.GetCode(), NUMA_ERR_RANGE);
        EXPECT_FALSE(e.GetText().empty());
        EXPECT_GT(e.GetLine(), 0);
    }
}
