# Writes the sample grid files:
#   awk -v kind=data -f make_examples.awk > data.txt   (4 x 5 grid, z = x + 10y)
#   awk -v kind=pair -f make_examples.awk > test.txt   (two smooth surfaces, 61 x 61)
#   awk -v kind=asc -f make_examples.awk > data.asc    (data.txt as an ESRI ASCII grid)
BEGIN {
  if (kind == "asc") {
    # Cells of 1 whose centres are data.txt's nodes, rows from the north.
    print "ncols 4\nnrows 5\nxllcorner -0.5\nyllcorner -0.5\ncellsize 1"
    for (r = 4; r >= 0; r--)
      print 10 * r, 10 * r + 1, 10 * r + 2, 10 * r + 3
  } else if (kind == "data") {
    print 4, 5
    for (r = 0; r < 5; r++)
      for (c = 0; c < 4; c++)
        print c, r, c + 10 * r
  } else {
    # x and y run over [0, 8]: every panel of the viewer fits its window.
    n = 61
    print n, n
    for (r = 0; r < n; r++)
      for (c = 0; c < n; c++) {
        x = 8 * c / (n - 1); y = 8 * r / (n - 1)
        a = 128 + 110 * sin(x * 0.8) * cos(y * 0.6)
        b = 128 + 100 * cos((x - 4) * (x - 4) / 6 + (y - 4) * (y - 4) / 6)
        printf "%.4f %.4f %.4f %.4f\n", x, y, a, b
      }
  }
}
