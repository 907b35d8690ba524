// Drives the simulator's live page in Debian's Chromium as a person would: reads the decoded
// requests, pushes a log configuration with the page's form and takes a screenshot. Prints one
// JSON object of what it saw; the C++ test (tests/e2e/page_browser_e2e_test.cpp) judges it.
//   node page_check.mjs PAGE_URL SCREENSHOT_PNG PATH_TO_PUSH
import { chromium } from 'playwright-core';

const [pageUrl, screenshot, pushPath] = process.argv.slice(2);
const origin = new URL(pageUrl).origin;
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  // This machine's network is closed: Chromium must not reach for anything of its own.
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const seen = { problems: [], outside: [] };
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
  page.on('pageerror', (e) => seen.problems.push('page error: ' + e.message));
  page.on('console', (m) => { if (m.type() === 'error') seen.problems.push('console: ' + m.text()); });
  page.on('request', (r) => { if (!r.url().startsWith(origin)) seen.outside.push(r.url()); });
  await page.goto(pageUrl);
  await page.waitForSelector('.request[data-endpoint="logs"] .log-line', { timeout: 15000 });
  await page.waitForSelector('.request[data-endpoint="metric-data"] table.metrics', { timeout: 15000 });

  Object.assign(seen, await page.evaluate(() => {
    const all = (sel, root = document) => Array.from(root.querySelectorAll(sel));
    return {
      metricRows: all('.request[data-endpoint="metric-data"] table.metrics tbody tr')
          .map((tr) => all('td', tr).map((td) => td.textContent)),
      logLines: all('.request[data-endpoint="logs"] .log-line .message').map((e) => e.textContent),
      signatures: all('.request .sig').map((e) => e.textContent),
      pushed: all('.request[data-endpoint="agent-status"] pre.pushed').map((e) => e.textContent),
      order: all('.request').map((e) => Number(e.dataset.seq)),
      // Markup from a body would show up as elements; an executed handler would set the flag.
      injectedElements: all('.request b, .request img, .request script').length,
      injectedRan: window.__injected === true,
    };
  }));
  seen.metricTableVisible = await page.isVisible('.request[data-endpoint="metric-data"] table.metrics');
  await page.selectOption('#filter', 'logs');
  seen.filtered = await page.evaluate(() => Array.from(document.querySelectorAll('.request'))
      .filter((e) => !e.hidden).map((e) => e.dataset.endpoint));
  await page.selectOption('#filter', '');

  await page.fill('#log-form input[name=path]', pushPath);
  await page.click('#log-form button[type=submit]');
  await page.waitForFunction(() => document.getElementById('message').textContent !== '');
  seen.message = await page.textContent('#message');
  await page.waitForFunction(() => document.getElementById('state').textContent.includes('mavro_config'),
      null, { timeout: 5000 }).catch(() => {});
  seen.state = await page.textContent('#state');
  await page.screenshot({ path: screenshot, fullPage: true });
} catch (e) {
  seen.problems.push('driver: ' + e.message);
} finally {
  await browser.close();
}
console.log(JSON.stringify(seen));
