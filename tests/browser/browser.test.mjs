// html.cgi in a real browser: Chromium, driven through Playwright, against the
// program served by a web server whose URL is in HTML_CGI_URL.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { chromium } from 'playwright-core';

const base = process.env.HTML_CGI_URL;
const screenshots = process.env.SCREENSHOT_DIR;

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch {}
  }
  return null;
}

let browser;
before(async () => {
  assert.ok(base, 'HTML_CGI_URL names the served program');
  const executablePath = findChromium();
  assert.ok(executablePath, 'no chromium on PATH; set CHROMIUM to its path');
  browser = await chromium.launch({
    executablePath,
    headless: true,
    // The sandbox stays on, except for root, where Chromium will not start with it.
    chromiumSandbox: process.getuid?.() !== 0,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
});
after(async () => {
  await browser?.close();
});

// A fresh page that records what it would not have to do: dialogs, requests
// other than the navigations it is sent to, and console errors, such as what
// the Content-Security-Policy refused.
async function newPage() {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.dialogs = [];
  page.requests = [];
  page.errors = [];
  page.on('dialog', (dialog) => {
    page.dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  page.on('request', (request) => page.requests.push(request.url()));
  page.on('console', (message) => message.type() === 'error' && page.errors.push(message.text()));
  return page;
}

// The headers the server adds to every page of the program.
const addedHeaders = {
  'x-content-type-options': 'nosniff',
  'referrer-policy': 'no-referrer',
  'content-security-policy':
    "default-src 'none'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'",
};
function assertAddedHeaders(response) {
  const headers = response.headers();
  for (const [name, value] of Object.entries(addedHeaders)) {
    assert.equal(headers[name], value, `${name} on ${response.url()}`);
  }
}

async function save(page, name) {
  if (!screenshots) return;
  mkdirSync(screenshots, { recursive: true });
  await page.screenshot({ path: path.join(screenshots, name), fullPage: true });
}

const bodyText = (page) => page.evaluate(() => document.body.innerText);

const menu = [
  ['Print All Students', 'PrintAllStudents', 1, 'Print All Students'],
  ['Print All Items', 'PrintAllItems', 2, 'Print All Items'],
  ['Print One Student', 'PrintOneStudent', 3, 'Print One Student'],
  ['Add an Item', 'AddItem', 4, 'Add an Item'],
  ['Add a Student', 'AddStudent', 5, 'Add a Student'],
  ['Delete a Student', 'DeleteStudent', 6, 'Delete Student'],
  ['Sort Students', 'SortStudents', 7, 'Sort Students'],
  ['Sort Items', 'SortItems', 8, 'Sort Items'],
  ['Quit', 'Quit', 9, 'Quit Program'],
];

test('the menu shows nine links, and each lands on its own code and status line', async () => {
  const page = await newPage();
  assertAddedHeaders(await page.goto(base));
  const labels = await page.locator('a').allInnerTexts();
  assert.deepEqual(labels.map((l) => l.trim()), menu.map(([label]) => label));
  const text = await bodyText(page);
  assert.match(text, /Param not found\s*0Invalid Option\s*here/);
  await save(page, 'menu.png');

  for (const [label, keyword, code, status] of menu) {
    await page.goto(base);
    await page.getByRole('link', { name: label, exact: true }).click();
    await page.waitForURL(`**/html.cgi?command=${keyword}`);
    const text = await bodyText(page);
    const at = text.indexOf(`${code}${status}`);
    assert.ok(at > 0, `${label}: ${text}`);
    assert.ok(!text.slice(0, at).includes('Param not found'), `${label}: no notice before the code`);
  }
  assert.deepEqual(page.errors, [], 'no console errors');
  await page.context().close();
});

const itemFields = [
  ['Item Title:', 'Title'],
  ['Media Type:', 'Type'],
  ['Artist:', 'Artist'],
  ['Owner:', 'Owner'],
  ['Price:', 'Price'],
  ['Availability:', 'Availability'],
];
const studentFields = [
  ['Student Name:', 'studentName'],
  ['Phone Number:', 'studentNumber'],
  ['email:', 'studentEmail'],
  ['Street1:', 'studentStreet1'],
  ['Street2:', 'studentStreet2'],
  ['City:', 'studentCity'],
  ['state:', 'studentState'],
  ['zipcode:', 'studentZipCode'],
  ['Other:', 'studentOther'],
];
const typed = ['<b>bold</b>', 'say "hi"', 'Tom & Jerry', '1+1 = 2', 'a  b', 'Zoë Ünal 東京'];

// How Chromium submits a form of a page that names no character set, as this
// program's pages do: in windows-1252, with a numeric character reference for
// every character outside it. (Only the Latin-1 part of windows-1252 is needed here.)
function formEncoded(fields) {
  const byte = (c) => '%' + c.toString(16).toUpperCase().padStart(2, '0');
  const encode = (value) =>
    [...value]
      .map((ch) => {
        const c = ch.codePointAt(0);
        if (c >= 0x80 && c <= 0xff) return byte(c);
        if (c > 0xff) return encode(`&#${c};`);
        return new URLSearchParams({ x: ch }).toString().slice(2);
      })
      .join('');
  return fields.map(([name, value]) => `${encode(name)}=${encode(value)}`).join('&');
}

// The labels as the form shows them, each with the name of the input after it.
async function formRows(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('form input[type=text]')].map((input) => [
      input.parentElement.previousElementSibling?.innerText.trim(),
      input.name,
    ]),
  );
}

for (const [command, linkLabel, fields, submit, submitName] of [
  ['AddItem', 'Add an Item', itemFields, 'Submit Item', 'submitItem'],
  ['AddStudent', 'Add a Student', studentFields, 'Submit Student', 'submitStudent'],
]) {
  test(`${linkLabel}: the form submits its fields by GET and gets the invalid-option page`, async () => {
    const page = await newPage();
    await page.goto(`${base}?command=${command}`);
    assert.deepEqual(await formRows(page), fields.map(([label, name]) => [label, name]));
    assert.equal(await page.locator('form input[type=reset]').count(), 1);
    assert.equal(await page.locator('form input[type=submit]').getAttribute('value'), submit);

    const values = fields.map((_, i) => typed[i % typed.length]);
    for (const [i, [, name]] of fields.entries()) {
      await page.locator(`input[name=${name}]`).fill(values[i]);
    }
    const [response] = await Promise.all([
      page.waitForResponse((r) => r.url().includes(submitName)),
      page.getByRole('button', { name: submit }).click(),
    ]);
    await page.waitForURL((url) => url.search.includes(submitName));
    assertAddedHeaders(response);

    const sent = fields.map(([, name], i) => [name, values[i]]).concat([[submitName, submit]]);
    assert.equal(page.url(), `${base}?${formEncoded(sent)}`);
    assert.match(page.url(), new RegExp(`&${submitName}=${submit.replace(' ', '\\+')}$`));
    const text = await bodyText(page);
    assert.match(text, /Param not found\s*0Invalid Option\s*here\s*$/);
    assert.ok(!text.includes('str'), 'a submitted form gets no page');
    assert.deepEqual(page.errors, [], 'no console errors: the policy lets the form submit');
    await page.context().close();
  });

  test(`${linkLabel}: the reset button empties typed fields`, async () => {
    const page = await newPage();
    await page.goto(`${base}?command=${command}`);
    for (const [, name] of fields) await page.locator(`input[name=${name}]`).fill('typed');
    await page.locator('input[type=reset]').click();
    for (const [, name] of fields) {
      assert.equal(await page.locator(`input[name=${name}]`).inputValue(), '', name);
    }
    await page.context().close();
  });
}

// Payloads that would run script, each setting a global or asking for a URL,
// none holding a blank or an "&", which no raw request line can carry.
const payloads = [
  '<script>window.pwned1=1;alert(1)</script>',
  '<img/src=/x-img/onerror=window.pwned2=1;alert(2)>',
  '"><svg/onload=window.pwned3=1;alert(3)>',
  '</title><script>window.pwned4=1</script>',
  '<iframe/srcdoc="<script>parent.pwned5=1</script>"></iframe>',
  '<img/src=/x-beacon>',
];

function injection(command, fields) {
  const pairs = fields.map(([, name, echo], i) => [name, echo, payloads[i % payloads.length]]);
  const query = `command=${command}&` + pairs.map(([name, , p]) => `${name}=${p}`).join('&');
  return { query, pairs };
}

// The response body, for a request line sent exactly as given.
function rawGet(target) {
  const url = new URL(base);
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(url.port), url.hostname);
    const chunks = [];
    socket.on('connect', () => socket.write(`GET ${target} HTTP/1.0\r\nHost: ${url.host}\r\n\r\n`));
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('error', reject);
    socket.on('end', () => {
      const response = Buffer.concat(chunks).toString('utf8');
      const split = response.indexOf('\r\n\r\n');
      resolve({ head: response.slice(0, split), body: response.slice(split + 4) });
    });
  });
}

async function noScriptRan(page) {
  assert.deepEqual(page.dialogs, [], 'no dialog opened');
  const globals = await page.evaluate(() =>
    [1, 2, 3, 4, 5].filter((i) => window[`pwned${i}`] !== undefined),
  );
  assert.deepEqual(globals, [], 'no payload set its global');
}

const itemEchoes = [
  ['', 'Title', 'strTitle='],
  ['', 'Type', 'strType='],
  ['', 'Artist', 'strArtist='],
  ['', 'Owner', 'strOwner='],
  ['', 'Price', 'strPrice='],
  ['', 'Availability', 'strAvailability='],
];
const studentEchoes = studentFields.map(([, name]) => [
  '',
  name,
  { studentNumber: 'strNumber=', studentZipCode: 'strZip=' }[name] ??
    `str${name.slice('student'.length)}=`,
]);

for (const [command, echoes, shot] of [
  ['AddItem', itemEchoes, 'item.png'],
  ['AddStudent', studentEchoes, 'student.png'],
]) {
  test(`${command}: payloads opened in the browser come back percent-encoded and inert`, async () => {
    const { query, pairs } = injection(command, echoes);
    const page = await newPage();
    await page.goto(`${base}?${query}`);
    const text = await bodyText(page);
    for (const [, echo, payload] of pairs) {
      // The address bar encodes what the query may not hold; nothing decodes it.
      const sent = new URL(`${base}?x=${payload}`).search.slice('?x='.length);
      assert.ok(text.includes(`${echo}${sent}`), `${echo}${sent} in ${text}`);
    }
    await noScriptRan(page);
    assert.deepEqual(page.requests, [page.url()], 'no request beyond the page');
    await page.context().close();
  });

  test(`${command}: payloads sent raw are escaped, shown literally and run nothing`, async () => {
    const { query, pairs } = injection(command, echoes);
    const { head, body } = await rawGet(`${new URL(base).pathname}?${query}`);
    assert.match(head, /^HTTP\/1\.[01] 200/);
    for (const [, echo, payload] of pairs) {
      const escaped = payload
        .replaceAll('&', '&amp;')
        .replaceAll('<', '&lt;')
        .replaceAll('>', '&gt;')
        .replaceAll('"', '&quot;');
      assert.ok(body.includes(`${echo}${escaped}<br>`), `${echo}${escaped}`);
    }

    // Chromium renders that very body as the page of the URL.
    const page = await newPage();
    const url = `${base}?raw-injection`;
    await page.route('**/*', (route) =>
      route.request().url() === url
        ? route.fulfill({ status: 200, contentType: 'text/html', body })
        : route.abort(),
    );
    await page.goto(url);
    await page.waitForLoadState('load');
    const text = await bodyText(page);
    for (const [, echo, payload] of pairs) {
      assert.ok(text.includes(`${echo}${payload}`), `${echo}${payload} shown in ${text}`);
    }
    await noScriptRan(page);
    assert.deepEqual(page.requests, [url], 'no request beyond the page');
    await page.context().close();
  });
}

test('screenshots of the pages with echoed values', { skip: !screenshots }, async () => {
  const page = await newPage();
  await page.setViewportSize({ width: 900, height: 600 });
  await page.goto(
    `${base}?command=AddItem&Title=Abbey+Road&Type=CD&Artist=The+Beatles&Owner=Zeb&Price=12.50`,
  );
  await save(page, 'item.png');
  await page.goto(
    `${base}?command=AddStudent&studentName=Ann+Lee&studentEmail=ann@example.org&studentCity=Springfield&studentZipCode=62701`,
  );
  await save(page, 'student.png');
  await page.context().close();
});
