// Map page script shared by the viewer's pane and the map program.
// The programs call the functions below with text arguments; the page
// answers through its title ("__marker<n>" or "__<lat>_<lon>"), which it
// resets right after, so that the same pick twice is seen twice.
// The tile server comes from the page address (?tiles=<URL pattern>); with
// none, tracks and the car are drawn on a plain background.
(function () {
  'use strict';
  var params = new URLSearchParams(window.location.search);
  var tiles = params.get('tiles') || '';
  var map = L.map('map', { zoomControl: true, attributionControl: tiles !== '' }).setView([37.5, 127.0], 13);
  if (tiles !== '')
    L.tileLayer(tiles, { maxZoom: 19, attribution: params.get('attribution') || '' }).addTo(map);

  var tracks = [null, null, null, null, null];
  var markers = [null, null, null, null, null];
  var pin = null;
  var canvas = { width: 0, height: 0 };

  function signal(text) {
    document.title = text;
    setTimeout(function () { document.title = 'map'; }, 30);
  }

  function point(lat, lon) { return [parseFloat(lat), parseFloat(lon)]; }

  // Longitudes go on across 180 degrees: a point takes the copy of its
  // longitude (plus or minus whole turns) nearest a longitude near it, the
  // track's point before it or the middle of the map. A track over the line
  // stays one line, where the plain values would draw a stripe across the
  // world to its far side.
  function near(p, lon) {
    p[1] += 360 * Math.round((lon - p[1]) / 360);
    return p;
  }
  function onMap(lat, lon) { return near(point(lat, lon), map.getCenter().lng); }

  // A track takes its points as they come and is redrawn once after a run
  // of them, not once per point: a redraw costs the whole track.
  var redrawDue = false;
  function redrawTracks() {
    redrawDue = false;
    for (var i = 0; i < 5; i++)
      if (tracks[i]) tracks[i].redraw();
  }

  function move(slot, lat, lon, colour) {
    if (!tracks[slot]) {
      var p = onMap(lat, lon);
      tracks[slot] = L.polyline([p], { color: colour, weight: 4, opacity: 0.85 }).addTo(map);
      markers[slot] = L.circleMarker(p, { radius: 7, color: '#000000', weight: 2, fillColor: colour, fillOpacity: 1 })
        .addTo(map).on('click', function (e) { L.DomEvent.stopPropagation(e); signal('__marker' + (slot + 1)); });
      return;
    }
    var points = tracks[slot].getLatLngs();
    var latlng = L.latLng(near(point(lat, lon), points[points.length - 1].lng));
    points.push(latlng);
    tracks[slot].getBounds().extend(latlng);
    if (!redrawDue) {
      redrawDue = true;
      setTimeout(redrawTracks, 0);
    }
  }

  window.setpin = function (lat, lon) {
    var p = onMap(lat, lon);
    if (!pin)
      pin = L.circleMarker(p, { radius: 9, color: '#ffffff', weight: 3, fillColor: '#ff6600', fillOpacity: 1 }).addTo(map);
    else
      pin.setLatLng(p);
    // The car stays in view.
    if (!map.getBounds().contains(p))
      map.panTo(p, { animate: false });
  };
  // Centring jumps, without an animated pan: a pan still running when the
  // window is resized (as the map window is when it is first shown) would
  // undo the resize's own pan and leave the centre off the middle.
  function centre(lat, lon) { map.setView(onMap(lat, lon), map.getZoom(), { animate: false }); }
  window.SetCenter = function (lat, lon) { centre(lat, lon); };
  window.SetCenter2 = function (lat, lon, n) { centre(lat, lon); };
  window.move1 = function (lat, lon, c) { move(0, lat, lon, c); };
  window.move2 = function (lat, lon, c) { move(1, lat, lon, c); };
  window.move3 = function (lat, lon, c) { move(2, lat, lon, c); };
  window.move4 = function (lat, lon, c) { move(3, lat, lon, c); };
  window.move5 = function (lat, lon, c) { move(4, lat, lon, c); };
  window.clearOvr = function () {
    for (var i = 0; i < 5; i++) {
      if (tracks[i]) map.removeLayer(tracks[i]);
      if (markers[i]) map.removeLayer(markers[i]);
      tracks[i] = markers[i] = null;
    }
  };
  window.setcanvassize = function (w, h) {
    canvas.width = parseInt(w, 10);
    canvas.height = parseInt(h, 10);
    map.invalidateSize();
  };

  // A pick names its longitude from -180 to 180, as the programs write them.
  map.on('click', function (e) {
    signal('__' + e.latlng.lat.toFixed(6) + '_' + L.Util.wrapNum(e.latlng.lng, [-180, 180], true).toFixed(6));
  });

  // Test hooks: the page's state as JSON, and picks as a click makes them.
  window.__mapState = function () {
    return JSON.stringify({
      tracks: tracks.map(function (t) {
        return t ? { colour: t.options.color, points: t.getLatLngs().map(function (p) { return [p.lat, p.lng]; }) } : null;
      }),
      pin: pin ? [pin.getLatLng().lat, pin.getLatLng().lng] : null,
      centre: [map.getCenter().lat, map.getCenter().lng],
      canvas: canvas
    });
  };
  window.__simulatePick = function (lat, lon) { signal('__' + lat + '_' + lon); };
  window.__simulateMarker = function (n) { signal('__marker' + n); };
})();
