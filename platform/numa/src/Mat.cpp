/*
 * Writes a matrix as text, one row a line with tabs between columns, to a stream or to a file
 * whose old content it replaces.
 */
#include "numa/Mat.hpp"

#include <fstream>
#include <iomanip>
#include <limits>
#include <ostream>

namespace Numa {

template <typename T> void Mat<T>::Dump(std::ostream& os) const
{
    // Enough digits to read each value back exactly: 9 for float, 17 for double.
    os << std::setprecision(std::numeric_limits<T>::max_digits10);
    for (std::size_t r = 0; r < rows_; ++r) {
        for (std::size_t c = 0; c < cols_; ++c)
            os << (c ? "\t" : "") << (*this)(r, c);
        os << '\n';
    }
}

template <typename T> bool Mat<T>::Dump(const std::string& path) const
{
    std::ofstream f(path, std::ios::trunc);
    if (!f)
        return false;
    Dump(f);
    return static_cast<bool>(f);
}

template class Mat<float>;
template class Mat<double>;

}  // namespace Numa
